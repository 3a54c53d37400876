// The platform manifest: the document the data platform issues with every dataset (identity,
// declared modality, size range, tolerated corruption and duplication rates, metadata schema,
// public key, issuing client). This file validates a document read by the lenient reader
// (relaxed_json.h) into a `PlatformConfig` collecting every violation, writes it back as JSON for
// previews, and loads it from a plain ".json" or an encrypted ".enc" file.
//
// Every function here is pure apart from the two loaders, which read one file; all are
// thread-safe. A `PlatformConfig` is a plain value owned by whoever loaded it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto_bridge.h"
#include "core/json_writer.h"
#include "model/manifest_error.h"
#include "model/relaxed_json.h"

namespace corvane::model {

// The file's suffix does not suit the requested flow (plain or encrypted).
class ManifestFlowError : public ManifestError {
 public:
  using ManifestError::ManifestError;
};

// The plain file could not be read, or is not valid UTF-8.
class ManifestReadError : public ManifestError {
 public:
  using ManifestError::ManifestError;
};

// One violated rule: the dotted location of the field ("dataset.metadata.0.ename"; "<root>" for
// the document itself) and what is wrong with it.
struct ManifestViolation {
  std::string location;
  std::string message;
  bool operator==(const ManifestViolation&) const = default;
};

// The document does not satisfy the manifest's rules. Carries every violation found, in the order
// of the fields; `what()` reads "2 validation errors for PlatformConfig\n<location>\n  <message>...".
class ManifestValidationError : public ManifestError {
 public:
  explicit ManifestValidationError(std::vector<ManifestViolation> violations);
  const std::vector<ManifestViolation>& violations() const { return violations_; }

 private:
  std::vector<ManifestViolation> violations_;
};

inline constexpr std::string_view MODAL_TYPE_MESSAGE =
    "modal_type must be one of text/image/audio/video/3D/timeSeries/science/other/multimodal";
inline constexpr std::string_view DATA_SCALE_UNIT_MESSAGE = "data_scale_unit must be one of MB/GB/TB";
inline constexpr std::string_view TOLERANCE_MESSAGE = "tolerance must be between 0 and 1";
inline constexpr std::string_view DATA_SCALE_RANGE_MESSAGE =
    "data_scale.min cannot be greater than data_scale.max";

// The declared size range, in the unit of `BaseInfo::data_scale_unit`.
struct DataScale {
  double min = 0.0;
  double max = 0.0;
  bool operator==(const DataScale&) const = default;
};

struct BaseInfo {
  std::string dataset_id;
  std::string dataset_name;
  std::string description;
  std::string modal_type;  // normalised: trimmed and lower-case ("timeseries", "3d", ...)
  DataScale data_scale;
  std::string data_scale_unit;  // normalised: trimmed and upper-case ("MB", "GB", "TB")
  double file_corruption_tolerance = 0.0;
  double data_duplication_tolerance = 0.0;
  bool operator==(const BaseInfo&) const = default;
};

// One field a JSON/JSONL record must or may carry; `children` describe an object-valued field.
struct MetadataField {
  std::string ename;
  std::string cname;
  std::int64_t data_type = 0;
  std::int64_t is_require = 0;  // 1: required in every record
  std::string desc;
  std::string remark;
  std::optional<core::Json> valueRange;  // a JSON object, or absent
  std::vector<MetadataField> children;
  bool operator==(const MetadataField&) const = default;
};

struct DatasetConfig {
  BaseInfo base_info;
  std::vector<MetadataField> metadata;
  bool operator==(const DatasetConfig&) const = default;
};

struct SecurityConfig {
  std::string public_key;  // PEM
  bool operator==(const SecurityConfig&) const = default;
};

struct ClientConfig {
  std::string name;
  std::string version;
  bool operator==(const ClientConfig&) const = default;
};

struct PlatformConfig {
  DatasetConfig dataset;
  SecurityConfig security;
  ClientConfig client;
  bool operator==(const PlatformConfig&) const = default;
};

// Validates a parsed document into a normalised PlatformConfig; throws ManifestValidationError
// listing every violation.
PlatformConfig validate_platform_config(const core::Json& document);

// Every field of every record, in declaration order, with numbers as floating point.
core::Json to_json(const PlatformConfig& config);

// The largest manifest file the loaders read (10 MiB, as for an uploaded manifest). A larger file
// is refused before any of it is read.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 10485760;

// Reads, parses and validates a manifest file. With `use_crypto` the name must end in ".enc" and
// its bytes are decrypted under `sm4` by core::decrypt_manifest_bytes (its failures pass through
// unchanged);
// without it an ".enc" name is refused and the file is read as UTF-8 text.
// Either way the file is read only when it is a regular file of stored content (not a directory,
// FIFO, device or socket, nor a file of a kernel-made file system such as /proc) of at most
// MAX_MANIFEST_BYTES; it is opened without waiting, and a read that would wait fails. Every such
// refusal is a ManifestReadError naming the file.
PlatformConfig load_platform_config(const std::filesystem::path& path, bool use_crypto, const core::Sm4Key& sm4);
// The plain flow: as above without `use_crypto`.
PlatformConfig load_platform_config(const std::filesystem::path& path);
// The encrypted flow's reading of a manifest file, whatever its name: read as above, decrypted,
// parsed, validated.
PlatformConfig load_encrypted_platform_config(const std::filesystem::path& path, const core::Sm4Key& sm4);

}  // namespace corvane::model
