#!/usr/bin/env bash
# The layer targets' include folders, as the build compiles them (compile_commands.json): a layer's
# source sees its own and lower layers' headers, an include of a higher layer (or of text from
# media and back) is not found, and no program source is compiled with src/ as an include folder.
# Usage: tests/layer_includes_test.sh SOURCE_DIR BUILD_DIR CXX_COMPILER
set -euo pipefail
source_dir=${1:?source folder}
build=${2:?build folder}
cxx=${3:?C++ compiler}
db=$build/compile_commands.json
cd "$build"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The include and definition options the build uses for one source file of the program.
options_of() {
  jq -r --arg f "$1" '[.[] | select(.file | endswith($f))][0].command // empty' "$db" |
    grep -oE -- '(-I|-isystem|-D) ?[^ ]+' | tr '\n' ' '
}

# Preprocesses a one-line file with those options; succeeds when the header is found.
finds() {
  local options=$1 header=$2
  # shellcheck disable=SC2086
  printf '#include "%s"\n' "$header" | "$cxx" -std=c++20 $options -E -x c++ - -o /dev/null 2>/dev/null
}

check() {
  local source=$1 expect=$2 header=$3 options
  [[ -f $source_dir/src/$header ]] || fail "no header src/$header to look for"
  options=$(options_of "$source")
  [[ -n $options ]] || fail "no compile command for $source"
  if finds "$options" "$header"; then
    [[ $expect == found ]] || fail "$source sees $header"
  else
    [[ $expect == refused ]] || fail "$source does not see $header"
  fi
}

check src/model/relaxed_json.cpp found model/platform_manifest.h
check src/model/relaxed_json.cpp found core/platform/file_system.h
check src/model/relaxed_json.cpp refused store/sqlite_db.h
check src/model/relaxed_json.cpp refused engine/task_pipeline.h
check src/text/json_reader.cpp found inventory/file_inventory.h
check src/text/json_reader.cpp refused media/media_types.h
check src/media/format_probe.cpp refused text/json_reader.h
check src/api/http_app.cpp refused host/application_host.h
check src/cli/main.cpp found cli/commands.h
check src/cli/main.cpp found desktop/desktop_app.h

# No source of the program (tests apart) is compiled with the source folder on its include path.
offenders=$(jq -r '.[] | select((.file | test("/src/")) and (.file | test("_test\\.cpp$") | not))
                   | select(.command | test("(-I|-isystem) ?[^ ]*/src( |$)")) | .file' "$db")
[[ -z $offenders ]] || fail "compiled with src/ as an include folder: $offenders"
echo "layer include folders test passed"
