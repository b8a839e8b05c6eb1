#include "SelfUpdate.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cctype>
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
      "\"%SystemRoot%\\System32\\PING.EXE\" -n 3 127.0.0.1 > nul",
      "move /y " + newName + " " + ownName + " > nul 2>&1",
      "if not exist " + newName + " goto start",
      "set /a tries+=1",
      "if %tries% lss 30 goto swap",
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

ScriptStart StartSelfUpdateScript(const std::string& folder, const std::string& newName, const std::string& ownName,
                                  unsigned timeoutMs, HANDLE& interpreter) {
  interpreter = nullptr;
  const std::string script = folder + "\\" + kSelfUpdateScript;
  const std::string marker = folder + "\\" + kSelfUpdateMarker;
  const std::string text = SelfUpdateScript(newName, ownName);
  DeleteFileA(marker.c_str());
  if (text.empty() || Exists(marker) || !WriteNewFile(script, text)) return ScriptStart::NotWritten;

  // The interpreter of the system, never one found through the search path (the folder comes first there);
  // /d skips the interpreter's AutoRun commands. The command line holds no path: the script is found in
  // the current folder, which is the script's own.
  char system[MAX_PATH];
  const UINT length = GetSystemDirectoryA(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    DeleteFileA(script.c_str());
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
      return ScriptStart::NoSignOfLife;
    }
  }
  interpreter = process.hProcess;
  return ScriptStart::Started;
}

void AbandonSelfUpdate(const std::string& folder, HANDLE interpreter) {
  if (interpreter) {
    TerminateProcess(interpreter, 1);
    WaitForSingleObject(interpreter, 5000);
    CloseHandle(interpreter);
  }
  DeleteFileA((folder + "\\" + kSelfUpdateScript).c_str());
  DeleteFileA((folder + "\\" + kSelfUpdateMarker).c_str());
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
