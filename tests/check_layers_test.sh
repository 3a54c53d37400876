#!/usr/bin/env bash
# The layer check on a made-up source tree: allowed includes pass; an include of a higher layer,
# and one between text and media, are refused with file:line and the rule.
# Usage: tests/check_layers_test.sh PATH/TO/check-layers
set -euo pipefail
check=${1:?path of scripts/check-layers}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{core/platform,model,text,media,engine,cli}

fail() { echo "FAIL: $*" >&2; exit 1; }

# Allowed: own layer, lower layers, non-layer headers.
printf '#include "core/logging.h"\n' > "$tree/core/platform/process_linux.cpp"
printf '#include "model/a.h"\n#include "core/b.h"\n#include <vector>\n' > "$tree/model/a.cpp"
printf '#include "engine/x.h"\n#include "media/y.h"\n#include "support/test_support.h"\n' > "$tree/cli/main.cpp"
printf '#include "corvane/build_config.h"\n' > "$tree/text/c.cpp"
out=$("$check" "$tree" 2>&1) || fail "a clean tree is refused: $out"

# Refused: model includes engine (line 3), text includes media (line 1).
printf '#include "model/a.h"\n\n  #  include "engine/pipeline.h"\n' > "$tree/model/bad.h"
printf '#include "media/media_types.h"\n' > "$tree/text/side.cpp"
if out=$("$check" "$tree" 2>&1); then fail "violations pass"; fi
grep -qF "$tree/model/bad.h:3: includes \"engine/pipeline.h\": model may include only its own and lower layers" <<<"$out" ||
  fail "no model -> engine report in: $out"
grep -qF "$tree/text/side.cpp:1: includes \"media/media_types.h\": text and media stand side by side" <<<"$out" ||
  fail "no text -> media report in: $out"
grep -qF "2 include(s) of a higher layer" <<<"$out" || fail "wrong count in: $out"
echo "check-layers test passed"
