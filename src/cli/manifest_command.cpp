// corvane manifest MANIFEST [--crypto]: the validated manifest as the configuration preview shows
// it, with the schema's warnings on standard error, or the reason it does not load (exit status 2).
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "core/json_writer.h"
#include "model/platform_manifest.h"
#include "model/record_validation.h"

namespace corvane::cli {

void register_manifest_command(CLI::App& app, CommandTable& table) {
  auto* sub = app.add_subcommand("manifest", "print the validated manifest, or why it does not load");
  auto path = std::make_shared<std::string>();
  auto crypto = std::make_shared<bool>(false);
  sub->add_option("MANIFEST", *path, "manifest file (.json, or .enc with --crypto)")->required();
  sub->add_flag("--crypto", *crypto, "read an SM4-encrypted .enc manifest");
  table[sub] = [path, crypto](const core::Settings& settings) -> int {
    const auto config = model::load_platform_config(*path, *crypto, {settings.SM4_KEY, settings.SM4_IV_HEX});
    std::cout << core::dump_json(model::to_json(config), core::JsonStyle::kIndented) << '\n';
    for (const auto& warning : model::schema_warnings(config.dataset.metadata))
      std::cerr << "warning: " << warning << '\n';
    return 0;
  };
}

}  // namespace corvane::cli
