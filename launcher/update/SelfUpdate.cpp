#include "SelfUpdate.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cctype>
#include <vector>

namespace update {

std::string SelfUpdateScript(const std::string& installDir, const std::string& newFile, const std::string& ownFile) {
  // ping is the delay: it exists on every Windows and under wine, unlike timeout.exe.
  const char* lines[] = {
      "@echo off",
      nullptr,  // cd
      "taskkill /f /im current_Launcher.exe > nul 2>&1",
      "set /a tries=0",
      ":swap",
      "ping -n 3 127.0.0.1 > nul",
      nullptr,  // move
      nullptr,  // test
      "set /a tries+=1",
      "if %tries% lss 30 goto swap",
      ":start",
      nullptr,  // start
      "del \"%~f0\"",
  };
  std::string text;
  for (size_t i = 0; i < sizeof lines / sizeof lines[0]; ++i) {
    std::string line;
    switch (i) {
      case 1:
        line = "cd /d \"" + installDir + "\"";
        break;
      case 6:
        line = "move /y \"" + newFile + "\" \"" + ownFile + "\" > nul 2>&1";
        break;
      case 7:
        line = "if not exist \"" + newFile + "\" goto start";
        break;
      case 11:
        line = "start \"\" \"" + ownFile + "\"";
        break;
      default:
        line = lines[i];
        break;
    }
    text += line + "\r\n";
  }
  return text;
}

const char* SignerCheckText(SignerCheck check) {
  switch (check) {
    case SignerCheck::Trusted:
      return "trusted";
    case SignerCheck::Unsigned:
      return "not signed";
    case SignerCheck::Invalid:
      return "signature not valid";
    case SignerCheck::OtherSigner:
      return "signed by another certificate";
    case SignerCheck::NoReference:
      return "no signer to compare with";
  }
  return "?";
}

namespace {

std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, w.data(), n);
  return w;
}

std::string Normalized(const std::string& hex) {
  std::string out;
  for (char c : hex)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != ':')
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

long AuthenticodeSigner(const std::string& file, std::string& thumbprint) {
  thumbprint.clear();
  std::wstring path = Wide(file);
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  if (result == 0) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (cert && cert->pCert && CertGetCertificateContextProperty(cert->pCert, CERT_SHA1_HASH_PROP_ID, hash, &size)) {
      static const char* kHex = "0123456789ABCDEF";
      for (DWORD i = 0; i < size; ++i) {
        thumbprint += kHex[hash[i] >> 4];
        thumbprint += kHex[hash[i] & 15];
      }
    } else {
      result = static_cast<LONG>(TRUST_E_NOSIGNATURE);
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result;
}

std::string ExpectedLauncherSigner(const std::string& runningLauncher, const std::string& configuredThumbprint) {
  std::string own;
  if (AuthenticodeSigner(runningLauncher, own) == 0 && !own.empty()) return own;
  return Normalized(configuredThumbprint);
}

SignerCheck VerifyLauncher(const std::string& file, const std::string& expectedThumbprint) {
  std::string signer;
  long result = AuthenticodeSigner(file, signer);
  if (static_cast<unsigned long>(result) == static_cast<unsigned long>(TRUST_E_NOSIGNATURE) ||
      static_cast<unsigned long>(result) == static_cast<unsigned long>(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
      static_cast<unsigned long>(result) == static_cast<unsigned long>(TRUST_E_PROVIDER_UNKNOWN))
    return SignerCheck::Unsigned;
  if (result != 0) return SignerCheck::Invalid;
  std::string expected = Normalized(expectedThumbprint);
  if (expected.empty()) return SignerCheck::NoReference;
  return signer == expected ? SignerCheck::Trusted : SignerCheck::OtherSigner;
}

}  // namespace update
