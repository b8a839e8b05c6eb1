#pragma once
// Hand-off to a freshly downloaded launcher: the signature check of the new program and the script that
// swaps it in once the running launcher has ended.
#include <windows.h>

#include <string>

namespace update {

constexpr const char* kSelfUpdateScript = "update_launcher.bat";
constexpr const char* kSelfUpdateMarker = "update_launcher.started";  // written by the script as it starts
constexpr unsigned kScriptStartTimeoutMs = 20000;

// The command script that swaps `newName` in for `ownName` in its own folder: it first writes the marker,
// ends any "current_Launcher.exe", then waits for the running launcher to end by retrying the move of the new
// file over the old one (at most about a minute; the old launcher is never deleted before the new file
// replaced it), starts `ownName` and deletes itself. It names only these fixed names and works in its own
// folder, where it is started, so no path and nothing of the version reply is ever read by the interpreter.
// Empty when a name is not a plain file name of letters, digits, '_', '-' and '.'. Lines end with CR LF.
std::string SelfUpdateScript(const std::string& newName, const std::string& ownName);

enum class ScriptStart {
  Started,       // the script runs: its marker is there
  NotWritten,    // the script (or its marker's name) could not be prepared in the folder
  NotStarted,    // the command interpreter could not be started
  NoSignOfLife,  // the interpreter ended, or the time ran out, before the marker appeared
};
const char* ScriptStartText(ScriptStart start);

// Writes the script into `folder` (created new), starts it hidden with the system's command interpreter in
// that folder and waits up to `timeoutMs` for its marker. On Started, `interpreter` holds the running
// interpreter's process (for AbandonSelfUpdate); otherwise nothing of the script is left.
ScriptStart StartSelfUpdateScript(const std::string& folder, const std::string& newName, const std::string& ownName,
                                  unsigned timeoutMs, HANDLE& interpreter);

// Stops a started script before it swapped anything (it waits a few seconds first) and removes it.
void AbandonSelfUpdate(const std::string& folder, HANDLE interpreter);

enum class SignerCheck {
  Trusted,      // valid signature by the expected signer
  Unsigned,     // no signature
  Invalid,      // signature present but not valid (tampered file, untrusted chain)
  OtherSigner,  // valid, but signed by another certificate
  NoReference,  // nothing to compare against: the running launcher is unsigned and no signer is configured
};
const char* SignerCheckText(SignerCheck check);

// SHA-1 thumbprint (upper-case hex) of the certificate that signed `file`, after WinVerifyTrust accepted
// its Authenticode signature. Returns the WinVerifyTrust result (0 = valid); `thumbprint` is empty unless
// the signature is valid.
long AuthenticodeSigner(const std::string& file, std::string& thumbprint);

// The signer a new launcher must carry: the running launcher's own signer when it is validly signed,
// else `configuredThumbprint` (a build setting; may be empty).
std::string ExpectedLauncherSigner(const std::string& runningLauncher, const std::string& configuredThumbprint);

// Checks `file` against `expectedThumbprint` (compared without regard to case and blanks).
SignerCheck VerifyLauncher(const std::string& file, const std::string& expectedThumbprint);

}  // namespace update
