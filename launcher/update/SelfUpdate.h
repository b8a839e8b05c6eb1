#pragma once
// Hand-off to a freshly downloaded launcher: the signature check of the new program and the script that
// swaps it in once the running launcher has ended.
#include <string>

namespace update {

// The command script that waits for the running launcher to end, moves `newFile` over `ownFile` in one
// step (retrying while the old program is still in use, at most about a minute), starts `ownFile` (the new
// one, or the old one when the swap never succeeded) and deletes itself. Both names are full paths; the
// old launcher is never deleted before the new file replaced it. Lines end with CR LF.
std::string SelfUpdateScript(const std::string& installDir, const std::string& newFile, const std::string& ownFile);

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
