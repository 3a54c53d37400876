// Manifest texts shared by the tests of the lenient reader, the validator and the loaders.
#pragma once

#include <string>

namespace corvane::testing {

// A hand-edited manifest as platforms ship them: byte-order mark, prose around the document,
// comments on their own lines and after values, trailing commas, "//" and ",  }" inside strings.
inline const std::string kHandEditedManifest =
    "\xEF\xBB\xBF\xEF\xBB\xBF"
    "Manifest issued by the platform for the demo dataset\n"
    "{\n"
    "  // identity of the dataset\n"
    "  \"dataset\": {\n"
    "    \"base_info\": {\n"
    "      \"dataset_id\": \"ds-001\", // copied into the report\n"
    "      \"dataset_name\": \"示例数据集\",\n"
    "      \"description\": \"see https://example.org/docs\",\n"
    "      \"modal_type\": \" TimeSeries \",\n"
    "      \"data_scale\": {\"min\": \"10\", \"max\": 20,},\n"
    "      \"data_scale_unit\": \"gb\",\n"
    "      \"file_corruption_tolerance\": 0.05,\n"
    "    },\n"
    "    \"metadata\": [\n"
    "      {\"ename\": \"id\", \"data_type\": 1, \"is_require\": 1, \"remark\": \"keys {a, b,  }\",},\n"
    "      {\"ename\": \"meta\", \"data_type\": \"6\", \"valueRange\": {\"max_len\": 8},\n"
    "       \"children\": [{\"ename\": \"lang\", \"data_type\": 1.0},],},\n"
    "    ],\n"
    "  },\n"
    "  \"security\": {\"public_key\": \"-----BEGIN PUBLIC KEY-----\\nMFkw\\n-----END PUBLIC KEY-----\"},\n"
    "  \"client\": {\"name\": \"platform\", \"version\": \"1.2.0\"},\n"
    "}\n"
    "Signed off by the platform team\n";

}  // namespace corvane::testing
