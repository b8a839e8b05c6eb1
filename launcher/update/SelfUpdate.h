#pragma once
// Hand-off to a freshly downloaded launcher: the signature check of the new program and the script that
// swaps it in once the running launcher has ended.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace update {

constexpr const char* kSelfUpdateScript = "update_launcher.bat";
constexpr const char* kSelfUpdateMarker = "update_launcher.started";  // written by the script as it starts
// The version a swap brings, written by the launcher before it starts the script. The script renames it to
// the done record once the new program is in place, and deletes it when the swap failed; the launcher that
// runs next stores the version of a done record (TakeSelfUpdateRecord). So a version counts only once its
// program runs.
constexpr const char* kSelfUpdatePending = "update_launcher.version";
constexpr const char* kSelfUpdateDone = "update_launcher.done";
// A swap that never succeeded (the program stayed held) renames the pending record to this one instead. The
// old launcher, which the script starts again at once, then does not hand over again (TakeFailedSwapRecord):
// a program holding the file would otherwise make every start download and hand over for as long as it does.
constexpr const char* kSelfUpdateFailed = "update_launcher.failed";
constexpr unsigned kScriptStartTimeoutMs = 20000;

// The command script that swaps `newName` in for `ownName` in its own folder: it first writes the marker,
// ends any "current_Launcher.exe", then waits for the running launcher to end by retrying the move of the new
// file over the old one (for about fifteen seconds; the old launcher is never deleted before the new file
// replaced it). A completed move renames the pending record to the done record; a move that never succeeded
// deletes the new file and renames the pending record to the failed record. Then it starts `ownName` and
// deletes itself. It names only
// these fixed names and works in its own folder, where it is started, so no path and nothing of the version
// reply is ever read by the interpreter. Empty when a name is not a plain file name of letters, digits, '_',
// '-' and '.'. Lines end with CR LF.
std::string SelfUpdateScript(const std::string& newName, const std::string& ownName);

// Reads and removes the done record in `folder`: the version of the swap it records, or -1 when there is
// none or it holds no version. A pending record that no swap completed is removed as well.
int32_t TakeSelfUpdateRecord(const std::string& folder);

// Reads and removes the failed record in `folder`: true when the last swap could not replace the launcher.
bool TakeFailedSwapRecord(const std::string& folder);

// Whether the two files hold the same bytes; false when either cannot be read.
bool SameFileContents(const std::string& a, const std::string& b);

enum class ScriptStart {
  Started,       // the script runs: its marker is there
  NotWritten,    // the script (or its marker's name) could not be prepared in the folder
  NotStarted,    // the command interpreter could not be started
  NoSignOfLife,  // the interpreter ended, or the time ran out, before the marker appeared
};
const char* ScriptStartText(ScriptStart start);

// Writes the pending record of `version` and the script into `folder` (each created new), starts the script
// hidden with the system's command interpreter in that folder and waits up to `timeoutMs` for its marker. On
// Started, `interpreter` holds the running interpreter's process (the caller closes the handle); otherwise nothing
// of the script or the record is left.
ScriptStart StartSelfUpdateScript(const std::string& folder, const std::string& newName, const std::string& ownName,
                                  int32_t version, unsigned timeoutMs, HANDLE& interpreter);

enum class SignerCheck {
  Trusted,      // valid signature by a trusted signer
  Unsigned,     // no signature
  Invalid,      // signature present but not valid (tampered file, untrusted chain)
  OtherSigner,  // valid, but signed by another certificate
  NoReference,  // nothing to compare against: the running launcher is unsigned and no signer is configured
};
const char* SignerCheckText(SignerCheck check);

// The certificate that signed a file, once WinVerifyTrust accepted its Authenticode signature.
struct FileSigner {
  std::string thumbprint;     // SHA-1, upper-case hex
  std::string subject;        // the subject name in a form that compares as names do (not as encoded)
  bool trustedChain = false;  // its chain ends in a root this machine trusts (time validity aside)
};

// The signer of `file`. Returns the WinVerifyTrust result (0 = valid); `signer` stays empty unless valid.
long AuthenticodeSigner(const std::string& file, FileSigner& signer);

// Whom a new launcher may be signed by. A code-signing certificate gets a new key and thumbprint at every
// renewal, so besides exact thumbprints the publisher itself is trusted: the subject of the running
// launcher's signer, when that signer chains to a trusted root, for any certificate of the same subject
// that chains to a trusted root too.
struct TrustedSigners {
  std::vector<std::string> thumbprints;  // the running launcher's own and those of the build setting
  std::string subject;                   // empty when the running launcher's signer has no trusted chain
};

// Thumbprints in `list`, separated by ';', ',' or blanks (':' inside one is ignored), upper-case.
std::vector<std::string> ThumbprintList(const std::string& list);

// The running launcher's signer (see TrustedSigners) and the thumbprints of `configuredThumbprints`.
TrustedSigners ExpectedLauncherSigners(const std::string& runningLauncher, const std::string& configuredThumbprints);

// Checks `file` against `trusted`.
SignerCheck VerifyLauncher(const std::string& file, const TrustedSigners& trusted);

}  // namespace update
