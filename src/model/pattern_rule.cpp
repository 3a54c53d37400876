#include "model/pattern_rule.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

namespace corvane::model {

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return std::string("PCRE2 error ").append(std::to_string(code));
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

struct JitStackDeleter {
  void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};
using JitStackPtr = std::unique_ptr<pcre2_jit_stack, JitStackDeleter>;

// The JIT stack of the calling thread for first attempts, shared by every pattern: PCRE2's
// default of 32 KiB on the machine stack gives up on a group repeated over a few thousand
// characters.
pcre2_jit_stack* thread_jit_stack(void*) {
  thread_local JitStackPtr stack(pcre2_jit_stack_create(32 * 1024, kPatternJitStackBytes, nullptr));
  return stack.get();  // null (out of memory): PCRE2 falls back to its default
}

pcre2_jit_stack* given_jit_stack(void* stack) { return static_cast<pcre2_jit_stack*>(stack); }

bool is_resource_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_NOMEMORY;
}

struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

}  // namespace

struct PatternRule::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
};

PatternRule::PatternRule(std::string_view expression) : code_(nullptr) {
  const TranslatedPattern translated = translate_pattern(expression);
  std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)> compile_context(
      pcre2_compile_context_create(nullptr), pcre2_compile_context_free);
  if (!compile_context) throw std::bad_alloc();
  pcre2_set_newline(compile_context.get(), PCRE2_NEWLINE_LF);
  std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ANCHORED | PCRE2_ENDANCHORED |
                          PCRE2_ALT_CIRCUMFLEX | PCRE2_NEVER_BACKSLASH_C;
  if (translated.unicode) options |= PCRE2_UCP;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.pcre2.data()),
                                   translated.pcre2.size(), options, &error, &offset, compile_context.get());
  if (code == nullptr) throw PatternSyntaxError(pcre2_message(error));
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT support the interpreter runs
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  if (context == nullptr) {
    pcre2_code_free(code);
    throw std::bad_alloc();
  }
  pcre2_set_match_limit(context, kPatternMatchLimit);
  pcre2_jit_stack_assign(context, thread_jit_stack, nullptr);
  code_ = new Code{code, context};
}

PatternRule::~PatternRule() {
  pcre2_match_context_free(code_->context);
  pcre2_code_free(code_->code);
  delete code_;
}

std::optional<bool> PatternRule::matches(std::string_view value, std::string& error) const {
  // One match data block per thread, shared by every pattern: only the verdict is read, and a
  // block with one pair reports a match (as 0) whatever the pattern's groups.
  struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
  };
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(1, nullptr));
  if (!data) throw std::bad_alloc();
  const auto subject = reinterpret_cast<PCRE2_SPTR>(value.data());
  int rc = pcre2_match(code_->code, subject, value.size(), 0, 0, data.get(), code_->context);
  if (is_resource_limit(rc) && value.size() >= kPatternRetryMinBytes) {
    // A long value may need more than a short one: once more with limits grown with its length.
    const std::unique_ptr<pcre2_match_context, MatchContextDeleter> context(
        pcre2_match_context_copy(code_->context));
    if (!context) throw std::bad_alloc();
    const std::uint64_t steps = static_cast<std::uint64_t>(value.size()) * kPatternRetryMatchPerByte;
    pcre2_set_match_limit(context.get(), static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                                             steps, kPatternMatchLimit, kPatternRetryMatchLimit)));
    const std::size_t stack_bytes =
        std::clamp(value.size() * kPatternRetryStackPerByte, kPatternJitStackBytes, kPatternRetryStackBytes);
    const JitStackPtr stack(pcre2_jit_stack_create(32 * 1024, stack_bytes, nullptr));
    if (stack) pcre2_jit_stack_assign(context.get(), given_jit_stack, stack.get());
    rc = pcre2_match(code_->code, subject, value.size(), 0, 0, data.get(), context.get());
  }
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  error = pcre2_message(rc);
  return std::nullopt;
}

}  // namespace corvane::model
