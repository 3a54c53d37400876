// The DICOM isolation as Linux shows it: a process that may start no child.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>

#include "media/dicom_codec.h"
#include "media/format_probe.h"
#include "support/file_modes.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Without a child process GDCM never runs in this process: the probe and the check end UNKNOWN
// with the reason. An unprivileged process with no processes left to start shows it.
TEST(DicomHeader, NoChildProcessMeansUnknown) {
  TempDir dir;
  fs::permissions(dir.path(), testing::kRunnable);
  const fs::path path = dir / "scan.dcm";
  testing::write_dicom(path, 32, 32, 1, "jpeg");
  const MediaConfig config = testing::process_media_config();  // read here, as root
  const auto answer = testing::output_as_nobody([&] {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("no limit");
    const MediaCheckResult probed = probe_media_format(path, config);
    const IntegrityOutcome checked = check_dicom_integrity(path, config.decode_timeout);
    return std::string(to_text(probed.format_status)) + "|" + probed.format_issue_code.value_or("") + "|" +
           probed.actual_format.value_or("") + "|" + probed.format_detail.value_or("") + "|" +
           checked.code.value_or("") + "|" + checked.detail.value_or("");
  });
  if (!answer) GTEST_SKIP() << "privileges cannot be dropped here";
  ASSERT_NE(*answer, "no limit");
  EXPECT_EQ(answer->substr(0, answer->find("|dicom|")), "unknown|media_probe_failed") << *answer;
  EXPECT_NE(answer->find("cannot start a child process"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("|dicom_read_failed|cannot start a child process"), std::string::npos) << *answer;
}

}  // namespace
}  // namespace corvane::media
