/*
 * Checks how a failure is turned into the words a player reads. A transfer outcome or a file error
 * code becomes a cause of some kind, sentence() words that cause, and failureMessage() sets the
 * sentence between a headline and the help link. The tests need no server or disk: they fill in
 * request fields, error codes and byte counts by hand and compare whole strings, so a change of
 * wording must be made here too.
 */
#include "engine/failure_cause.h"

#include <gtest/gtest.h>

#include "config/build_config.h"

namespace {

using engine::FailureCause;
using engine::failureMessage;

using brelin::net::NetRequest;
using brelin::net::TransferProblem;
using Kind = FailureCause::Kind;

// The transfer problem outweighs the HTTP status: 200 with ConnectionLost reads as a lost
// connection, while 200 with no problem, on a request that still failed, reads as a damaged file.
// A status without a known reason phrase, such as 599, is shown as the bare number.
TEST(FailureCause, TransfersAreNamedByWhatStoppedThem) {
  struct Row {
    TransferProblem problem;
    std::int32_t httpCode;
    NetRequest::Status status;
    std::string sentence;
  };
  const std::string host = "cdn.example.com";
  for (const Row& r : {
           Row{TransferProblem::ConnectionRefused, 0, NetRequest::Failed,
               "Could not reach the Blockvale download service (connection refused)"},
           Row{TransferProblem::HostNotFound, 0, NetRequest::Failed,
               "Could not reach the Blockvale download service (its address was not found)"},
           Row{TransferProblem::TimedOut, 0, NetRequest::TimedOut,
               "Could not reach the Blockvale download service (no answer in time)"},
           Row{TransferProblem::ConnectionLost, 200, NetRequest::Failed,
               "Could not reach the Blockvale download service (the connection was lost)"},
           // Not something to try again later: what the player can check.
           Row{TransferProblem::UntrustedCertificate, 0, NetRequest::Failed,
               "The download service's certificate is not trusted. Check that this computer's date and time are "
               "right and, behind a proxy that inspects secure connections, that the proxy's certificate is "
               "installed (or named by CURL_CA_BUNDLE)"},
           Row{TransferProblem::None, 404, NetRequest::Failed,
               "The download server cdn.example.com answered with HTTP status 404 Not Found"},
           Row{TransferProblem::None, 599, NetRequest::Failed,
               "The download server cdn.example.com answered with HTTP status 599"},
           // Delivered whole, and refused by its handler: the SHA-1 did not match.
           Row{TransferProblem::None, 200, NetRequest::Failed, "The server sent a damaged file"},
           // Never sent: the queue could not run it.
           Row{TransferProblem::None, -100, NetRequest::Failed, "Something unexpected went wrong"},
           Row{TransferProblem::Other, 0, NetRequest::Failed, "Something unexpected went wrong"},
       }) {
    // The request is never queued; the fields set below stand in for what a transfer would have
    // left. The host in the sentence can only come from this URL.
    NetRequest request("https://" + host + "/blobs/x");
    request.problem = r.problem;
    request.httpCode = r.httpCode;
    request.status = r.status;
    // The number printed on a mismatch is the problem alone, which several rows share; the
    // expected sentence tells them apart.
    EXPECT_EQ(FailureCause::of(request.outcome()).sentence(), r.sentence) << static_cast<int>(r.problem);
  }
}

// The escape byte and the line break each become one question mark, while the printable "[2J"
// between them stays.
TEST(FailureCause, AHostFromOutsideIsShownAsPlainCharacters) {
  FailureCause cause = FailureCause::of(Kind::HttpStatus);
  cause.httpStatus = 403;
  cause.host = "evil\x1b[2J\nhost";
  EXPECT_EQ(cause.sentence(), "The download server evil?[2J?host answered with HTTP status 403 Forbidden");
}

TEST(FailureCause, FileErrorsNameTheDiskOrThePermission) {
  struct Row {
    std::errc error;
    Kind kind;
  };
  for (const Row& r :
       {Row{std::errc::no_space_on_device, Kind::DiskFull}, Row{std::errc::permission_denied, Kind::PermissionDenied},
        Row{std::errc::operation_not_permitted, Kind::PermissionDenied},
        Row{std::errc::read_only_file_system, Kind::PermissionDenied},
        Row{std::errc::no_message_available, Kind::DamagedFile},  // a content that would not decode
        Row{std::errc::io_error, Kind::Unknown}}) {
    // make_error_code puts the value in the generic category, so the mapping is tested with
    // portable conditions rather than raw system numbers.
    EXPECT_EQ(FailureCause::ofFileError(std::make_error_code(r.error)).kind, r.kind) << static_cast<int>(r.error);
  }
  // A cause made from its kind alone carries no figures, so the sentence ends without the
  // parenthesis.
  EXPECT_EQ(FailureCause::of(Kind::DiskFull).sentence(), "There is not enough free space on the disk");
  // The figures of the log, the needed bytes rounded up: a shortfall never reads as 0 MB.
  EXPECT_EQ(FailureCause::diskFull(430'000'001, 157'999'999).sentence(),
            "There is not enough free space on the disk (431 MB needed, 157 MB free)");
  // A MB is 1,000,000 bytes here, and free space is rounded down: 157,999,999 reads as 157.
  EXPECT_EQ(FailureCause::diskFull(1, 0).sentence(),
            "There is not enough free space on the disk (1 MB needed, 0 MB free)");
  EXPECT_EQ(FailureCause::of(Kind::PermissionDenied).sentence(),
            "The launcher may not change its files (permission denied)");
}

TEST(FailureCause, MessagesEndWithTheHelpLink) {
  // sentence() returns no final full stop; failureMessage() adds it.
  EXPECT_EQ(failureMessage("Unable to update the Blockvale Game Launcher", FailureCause::of(Kind::DamagedFile)),
            "Unable to update the Blockvale Game Launcher\n\nThe server sent a damaged file.\n\nHelp: " +
                BuildConfig.helpUrl);
  // Without a cause its whole paragraph goes, leaving one blank line before the link.
  EXPECT_EQ(failureMessage("Unable to start", std::nullopt), "Unable to start\n\nHelp: " + BuildConfig.helpUrl);
}

}  // namespace
