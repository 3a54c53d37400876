// kestrix: the command-line tool over the kestrix library, for the platform side and for tests.
//   kestrix keygen PRIVATE.pem PUBLIC.pem [--bits N]
//   kestrix encrypt-manifest IN.json OUT.enc --key KEY16 --iv-hex HEX32
//   kestrix decrypt-report IN.enc PRIVATE.pem [OUT]
//   kestrix dir-hash DIR...
// Exit status 0 on success, 2 on any error (the error text goes to stderr).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kestrix/kestrix.hpp"

namespace {

// Printed after each usage error and for --help or -h; keep it in step with the commands main
// dispatches.
constexpr const char* kUsage =
    "usage:\n"
    "  kestrix keygen PRIVATE.pem PUBLIC.pem [--bits N]\n"
    "  kestrix encrypt-manifest IN.json OUT.enc --key KEY16 --iv-hex HEX32\n"
    "  kestrix decrypt-report IN.enc PRIVATE.pem [OUT]\n"
    "  kestrix dir-hash DIR...\n";

// Marks a mistake in the command line. main catches it before std::exception, so only these errors
// print kUsage after the message.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the whole file as bytes, and binary mode keeps line endings unchanged. An open or read
// failure throws std::system_error naming the path, which main reports with exit status 2.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() is tested, because reaching the end of the file is the normal way the copy stops.
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  return data;
}

void write_file(const std::string& path, const std::string& data) {
  // Truncates any existing file, so a write that fails later can leave the output empty or partly
  // written.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, and the state check after close also catches failures that only
  // show when the data leaves the buffer.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

// Splits argv into positional arguments and "--name value" options.
struct Arguments {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;

  // An argument that starts with "--" and is longer than two characters takes the next argument as
  // its value, whatever that looks like; a bare "--" or "-x" stays positional. Example: keygen
  // a.pem --bits 3072 b.pem gives positional [a.pem, b.pem] and the option (--bits, 3072). A
  // trailing option with no value is a usage error.
  Arguments(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
        if (i + 1 >= argc) throw UsageError("option " + arg + " needs a value");
        options.emplace_back(arg, argv[++i]);
      } else {
        positional.push_back(arg);
      }
    }
  }

  // Returns the first value given for name, so the later values of a repeated option are never
  // read.
  std::optional<std::string> option(const std::string& name) const {
    for (const auto& [key, value] : options)
      if (key == name) return value;
    return std::nullopt;
  }

  // Checks the positional count against an inclusive range and refuses any option not in known, so
  // a mistyped option name fails instead of being ignored.
  void expect(std::size_t min_positional, std::size_t max_positional, std::vector<std::string> known) const {
    if (positional.size() < min_positional || positional.size() > max_positional)
      throw UsageError("wrong number of arguments");
    for (const auto& [key, value] : options)
      if (std::find(known.begin(), known.end(), key) == known.end())
        throw UsageError("unknown option " + key);
  }
};

// std::stoll skips leading whitespace and throws when there are no digits or the value is out of
// range; a throw sets used to 0 so the check below refuses the text. Example: "2048" passes, while
// "2048k" stops with used 4 of 5 and is refused.
std::int64_t parse_bits(const std::string& text) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty()) throw UsageError("--bits needs a whole number, not " + text);
  return value;
}

int keygen(const Arguments& args) {
  args.expect(2, 2, {"--bits"});
  const auto bits = args.option("--bits");
  // Without --bits the pair is generated with 2048 bits. The private key goes to the first path
  // and the public key to the second.
  const auto pair = kestrix::RsaUtil::generate_key_pair(bits ? parse_bits(*bits) : 2048);
  kestrix::RsaUtil::save_key_pair_to_files(pair, args.positional[0], args.positional[1]);
  return 0;
}

int encrypt_manifest(const Arguments& args) {
  args.expect(2, 2, {"--key", "--iv-hex"});
  const auto key = args.option("--key");
  const auto iv_hex = args.option("--iv-hex");
  // expect accepts both options as optional, so their presence is required here. The IV arrives as
  // hex and is converted to bytes before the manifest text is encrypted in CBC mode with the key
  // string as given.
  if (!key || !iv_hex) throw UsageError("encrypt-manifest needs --key and --iv-hex");
  const auto text = read_file(args.positional[0]);
  const auto iv = kestrix::SM4Util::hex_str_to_byte(*iv_hex);
  write_file(args.positional[1], kestrix::SM4Util::encrypt_cbc(text, *key, iv));
  return 0;
}

// The third path is optional. With it, the decrypted report is written to that file. Without it,
// the raw bytes go to standard output, flushed and checked so that a failed write still ends with
// status 2.
int decrypt_report(const Arguments& args) {
  args.expect(2, 3, {});
  const auto payload = read_file(args.positional[0]);
  const auto private_pem = read_file(args.positional[1]);
  const auto report = kestrix::RsaUtil::decrypt_with_private_key_and_aes(payload, private_pem);
  if (args.positional.size() == 3) {
    write_file(args.positional[2], report);
  } else {
    std::cout.write(report.data(), static_cast<std::streamsize>(report.size()));
    std::cout.flush();
    if (!std::cout) throw std::runtime_error("cannot write the report to standard output");
  }
  return 0;
}

int dir_hash(const Arguments& args) {
  // The size_t(-1) upper bound leaves the directory count unlimited, but at least one is needed.
  // One combined hash line is printed for all directories, and with exactly one directory a second
  // line gives its dir_files_hash.
  args.expect(1, static_cast<std::size_t>(-1), {});
  std::cout << kestrix::HashUtil::get_dirs_hash(args.positional) << "\n";
  if (args.positional.size() == 1)
    std::cout << "dir_files_hash: " << kestrix::HashUtil::get_dir_files_hash(args.positional[0]) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is answered before the try block, so --help or -h given as the command prints usage to
  // stdout with status 0.
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  try {
    if (argc < 2) throw UsageError("missing command");
    const std::string command = argv[1];
    // Options are parsed before the command is known, so an option missing its value is a usage
    // error even for an unknown command.
    const Arguments args(argc, argv, 2);
    if (command == "keygen") return keygen(args);
    if (command == "encrypt-manifest") return encrypt_manifest(args);
    if (command == "decrypt-report") return decrypt_report(args);
    if (command == "dir-hash") return dir_hash(args);
    throw UsageError("unknown command " + command);
  } catch (const UsageError& e) {
    std::cerr << "kestrix: " << e.what() << "\n" << kUsage;
  } catch (const std::exception& e) {
    std::cerr << "kestrix: " << e.what() << "\n";
  }
  // Reached only after an exception was caught, because every command handler returns 0 on
  // success.
  return 2;
}
