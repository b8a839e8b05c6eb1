#include "SelfUpdate.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

namespace update {

namespace {

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

std::string SelfUpdateScript(const std::string& newName, const std::string& ownName) {
  if (!IsPlainName(newName) || !IsPlainName(ownName)) return {};
  const std::string marker = kSelfUpdateMarker;
  const std::string pending = kSelfUpdatePending;
  // The script runs in its own folder (the interpreter's current folder) and names no path: no folder name,
  // not even its own through %~dp0, which some interpreters expand once more when it holds a '%'. Programs of
  // the system go by their full names, as the folder may hold anything. ping is the delay: it exists on every
  // Windows and under wine, unlike timeout.exe.
  const std::string lines[] = {
      "@echo off",
      "echo started>" + marker,
      "if not exist " + marker + " exit /b 1",
      "\"%SystemRoot%\\System32\\taskkill.exe\" /f /im current_Launcher.exe > nul 2>&1",
      "set /a tries=0",
      ":swap",
      "\"%SystemRoot%\\System32\\PING.EXE\" -n 2 127.0.0.1 > nul",
      "move /y " + newName + " " + ownName + " > nul 2>&1",
      "if not exist " + newName + " goto swapped",
      "set /a tries+=1",
      "if %tries% lss 15 goto swap",
      // The program stays held (a second launcher, a scanner): the old one runs on with its old version and,
      // told by the failed record, does not hand over at once again; the start after it tries again.
      "del " + newName + " > nul 2>&1",
      "ren " + pending + " " + kSelfUpdateFailed + " > nul 2>&1",
      "goto start",
      ":swapped",
      "ren " + pending + " " + kSelfUpdateDone + " > nul 2>&1",
      ":start",
      "del " + marker + " > nul 2>&1",
      "start \"\" " + ownName,
      "del " + std::string(kSelfUpdateScript),
  };
  std::string text;
  for (const std::string& line : lines)
    text += line + "\r\n";
  return text;
}

const char* ScriptStartText(ScriptStart start) {
  switch (start) {
    case ScriptStart::Started:
      return "started";
    case ScriptStart::NotWritten:
      return "the script could not be written";
    case ScriptStart::NotStarted:
      return "the command interpreter could not be started";
    case ScriptStart::NoSignOfLife:
      return "the script did not start";
  }
  return "?";
}

namespace {

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Writes `text` into a file created new (never through an existing name) and flushes it to the disk.
bool WriteNewFile(const std::string& path, const std::string& text) {
  DeleteFileA(path.c_str());
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && FlushFileBuffers(h);
  CloseHandle(h);
  if (!ok) DeleteFileA(path.c_str());
  return ok;
}

}  // namespace

int32_t TakeSelfUpdateRecord(const std::string& folder) {
  const std::string done = folder + "\\" + kSelfUpdateDone;
  DeleteFileA((folder + "\\" + kSelfUpdatePending).c_str());
  HANDLE h = CreateFileA(done.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  char text[16] = {};
  DWORD read = 0;
  const bool ok = ReadFile(h, text, sizeof text - 1, &read, nullptr) != 0;
  CloseHandle(h);
  DeleteFileA(done.c_str());
  // Written by this launcher as a plain decimal number; anything else is no record.
  if (!ok || read == 0 || read >= 11) return -1;
  int64_t version = 0;
  for (DWORD i = 0; i < read; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    version = version * 10 + (text[i] - '0');
  }
  return version <= INT32_MAX ? static_cast<int32_t>(version) : -1;
}

bool TakeFailedSwapRecord(const std::string& folder) {
  const std::string failed = folder + "\\" + kSelfUpdateFailed;
  return IsFile(failed) && DeleteFileA(failed.c_str());
}

bool SameFileContents(const std::string& a, const std::string& b) {
  HANDLE fa = CreateFileA(a.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE fb = CreateFileA(b.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  bool same = fa != INVALID_HANDLE_VALUE && fb != INVALID_HANDLE_VALUE;
  LARGE_INTEGER sa{}, sb{};
  same = same && GetFileSizeEx(fa, &sa) && GetFileSizeEx(fb, &sb) && sa.QuadPart == sb.QuadPart;
  std::vector<char> ba(same ? 64 * 1024 : 0), bb(ba.size());
  while (same) {
    DWORD ra = 0, rb = 0;
    same = ReadFile(fa, ba.data(), static_cast<DWORD>(ba.size()), &ra, nullptr) &&
           ReadFile(fb, bb.data(), static_cast<DWORD>(bb.size()), &rb, nullptr) && ra == rb &&
           std::equal(ba.begin(), ba.begin() + ra, bb.begin());
    if (ra == 0) break;
  }
  if (fa != INVALID_HANDLE_VALUE) CloseHandle(fa);
  if (fb != INVALID_HANDLE_VALUE) CloseHandle(fb);
  return same;
}

ScriptStart StartSelfUpdateScript(const std::string& folder, const std::string& newName, const std::string& ownName,
                                  int32_t version, unsigned timeoutMs, HANDLE& interpreter) {
  interpreter = nullptr;
  const std::string script = folder + "\\" + kSelfUpdateScript;
  const std::string marker = folder + "\\" + kSelfUpdateMarker;
  const std::string pending = folder + "\\" + kSelfUpdatePending;
  const std::string text = SelfUpdateScript(newName, ownName);
  DeleteFileA(marker.c_str());
  DeleteFileA((folder + "\\" + kSelfUpdateDone).c_str());
  DeleteFileA((folder + "\\" + kSelfUpdateFailed).c_str());
  if (text.empty() || Exists(marker) || !WriteNewFile(pending, std::to_string(version))) return ScriptStart::NotWritten;
  if (!WriteNewFile(script, text)) {
    DeleteFileA(pending.c_str());
    return ScriptStart::NotWritten;
  }

  // The interpreter of the system, never one found through the search path (the folder comes first there);
  // /d skips the interpreter's AutoRun commands. The command line holds no path: the script is found in
  // the current folder, which is the script's own.
  char system[MAX_PATH];
  const UINT length = GetSystemDirectoryA(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    DeleteFileA(script.c_str());
    DeleteFileA(pending.c_str());
    return ScriptStart::NotStarted;
  }
  const std::string program = std::string(system) + "\\cmd.exe";
  std::string commandLine = "\"" + program + "\" /d /c " + kSelfUpdateScript;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      folder.c_str(), &startup, &process)) {
    DeleteFileA(script.c_str());
    DeleteFileA(pending.c_str());
    return ScriptStart::NotStarted;
  }
  CloseHandle(process.hThread);

  // The script proves that it runs by writing its marker; an interpreter that is blocked or ends at once
  // never does.
  for (DWORD waited = 0; !IsFile(marker); waited += 100) {
    if (waited >= timeoutMs || WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0) {
      if (IsFile(marker)) break;
      TerminateProcess(process.hProcess, 1);
      CloseHandle(process.hProcess);
      DeleteFileA(script.c_str());
      DeleteFileA(pending.c_str());
      return ScriptStart::NoSignOfLife;
    }
  }
  interpreter = process.hProcess;
  return ScriptStart::Started;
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

// Whether `cert` may sign code: an enhanced key usage extension, where there is one, names code signing
// (or any usage). The chain request asks the same; this holds where the system's chain does not check it.
bool AllowsCodeSigning(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size))
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);  // no extension: every usage
  std::vector<BYTE> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) return false;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    const char* id = usage->rgpszUsageIdentifier[i];
    if (std::strcmp(id, szOID_PKIX_KP_CODE_SIGNING) == 0 || std::strcmp(id, szOID_ANY_ENHANCED_KEY_USAGE) == 0)
      return true;
  }
  return false;
}

// Whether `cert` chains to a root this machine trusts, for code signing. Time validity is left to
// WinVerifyTrust (a timestamped signature outlives its certificate), so an expired certificate of the
// publisher still names it.
bool ChainsToTrustedRoot(PCCERT_CONTEXT cert) {
  if (!AllowsCodeSigning(cert)) return false;
  LPSTR codeSigning[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = codeSigning;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) return false;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const bool trusted =
      CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policy, &status) && status.dwError == 0 &&
      !(chain->TrustStatus.dwErrorStatus &
        (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
         CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_NOT_VALID_FOR_USAGE));
  CertFreeCertificateChain(chain);
  return trusted;
}

// The subject as names compare, the way the system matches names: attribute by attribute in order, each
// value as text regardless of its string type (a renewal may write PrintableString where the first had
// UTF8String) and of letter case. A name whose values are not all text compares by its encoded bytes; an
// empty name names nobody (empty result).
std::string ComparableSubject(const CERT_NAME_BLOB& subject) {
  const std::string encoded(reinterpret_cast<const char*>(subject.pbData), subject.cbData);
  CERT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, subject.pbData, subject.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size) ||
      info == nullptr)
    return "bytes:" + encoded;
  if (info->cRDN == 0) {
    LocalFree(info);
    return {};
  }
  std::string out = "name:";
  for (DWORD r = 0; r < info->cRDN; ++r) {
    const CERT_RDN& rdn = info->rgRDN[r];
    out += '{';
    for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
      const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[a];
      // Some decoders count the terminating zero in the size. A zero inside the text stays: "A\0B" is not "A".
      const auto* chars = reinterpret_cast<const wchar_t*>(attr.Value.pbData);
      std::wstring text(chars, chars ? attr.Value.cbData / sizeof(wchar_t) : 0);
      while (!text.empty() && text.back() == L'\0')
        text.pop_back();
      std::wstring value(text.size(), L'\0');
      if (text.empty() || LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.c_str(), static_cast<int>(text.size()),
                                       value.data(), static_cast<int>(value.size())) != static_cast<int>(text.size()))
        value = text;
      out += std::string(attr.pszObjId ? attr.pszObjId : "") + '=';
      out += std::to_string(value.size()) + ':';
      out.append(reinterpret_cast<const char*>(value.data()), value.size() * sizeof(wchar_t));
    }
    out += '}';
  }
  LocalFree(info);
  return out;
}

}  // namespace

long AuthenticodeSigner(const std::string& file, FileSigner& signer) {
  signer = FileSigner{};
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
    CRYPT_PROVIDER_SGNR* sgnr = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = sgnr ? WTHelperGetProvCertFromChain(sgnr, 0) : nullptr;
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (cert && cert->pCert && CertGetCertificateContextProperty(cert->pCert, CERT_SHA1_HASH_PROP_ID, hash, &size)) {
      static const char* kHex = "0123456789ABCDEF";
      for (DWORD i = 0; i < size; ++i) {
        signer.thumbprint += kHex[hash[i] >> 4];
        signer.thumbprint += kHex[hash[i] & 15];
      }
      signer.subject = ComparableSubject(cert->pCert->pCertInfo->Subject);
      signer.trustedChain = ChainsToTrustedRoot(cert->pCert);
    } else {
      result = static_cast<LONG>(TRUST_E_NOSIGNATURE);
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result;
}

std::vector<std::string> ThumbprintList(const std::string& list) {
  std::vector<std::string> out;
  std::string one;
  for (char c : list + ";") {
    if (c == ';' || c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!one.empty()) out.push_back(Normalized(one));
      one.clear();
    } else {
      one += c;
    }
  }
  return out;
}

TrustedSigners ExpectedLauncherSigners(const std::string& runningLauncher, const std::string& configuredThumbprints) {
  TrustedSigners trusted;
  trusted.thumbprints = ThumbprintList(configuredThumbprints);
  FileSigner own;
  if (AuthenticodeSigner(runningLauncher, own) == 0 && !own.thumbprint.empty()) {
    trusted.thumbprints.push_back(own.thumbprint);
    if (own.trustedChain) trusted.subject = own.subject;
  }
  return trusted;
}

SignerCheck VerifyLauncher(const std::string& file, const TrustedSigners& trusted) {
  FileSigner signer;
  long result = AuthenticodeSigner(file, signer);
  if (static_cast<unsigned long>(result) == static_cast<unsigned long>(TRUST_E_NOSIGNATURE) ||
      static_cast<unsigned long>(result) == static_cast<unsigned long>(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
      static_cast<unsigned long>(result) == static_cast<unsigned long>(TRUST_E_PROVIDER_UNKNOWN))
    return SignerCheck::Unsigned;
  if (result != 0) return SignerCheck::Invalid;
  if (trusted.thumbprints.empty() && trusted.subject.empty()) return SignerCheck::NoReference;
  for (const std::string& thumbprint : trusted.thumbprints)
    if (signer.thumbprint == thumbprint) return SignerCheck::Trusted;
  if (!trusted.subject.empty() && signer.trustedChain && signer.subject == trusted.subject) return SignerCheck::Trusted;
  return SignerCheck::OtherSigner;
}

}  // namespace update
