#pragma once
// A fresh temporary folder per test, removed afterwards, and small file helpers.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace launcher_test {

namespace fs = std::filesystem;

class TestFolder {
 public:
  explicit TestFolder(const std::string& name) {
    char temp[MAX_PATH];
    ::GetTempPathA(MAX_PATH, temp);
    m_path = fs::path(temp) / (name + "_" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(m_path);
    fs::create_directories(m_path);
  }
  ~TestFolder() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& Path() const { return m_path; }
  // The folder with its trailing backslash, as the launcher gives its own folder.
  std::string WithSlash() const { return m_path.string() + "\\"; }

  void Write(const std::string& relative, const std::string& content) const {
    const fs::path file = m_path / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(m_path / relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool Exists(const std::string& relative) const { return fs::exists(m_path / relative); }

 private:
  fs::path m_path;
};

// Host build paths seen from wine: the host root is drive Z:.
inline fs::path WindowsPath(const std::string& hostPath) {
  std::string path = hostPath;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  return fs::path(path).make_preferred();
}

// UTF-8 text of this source file as the launcher stores it: code page 949 bytes.
inline std::string Cp949(const char* utf8) {
  wchar_t wide[512];
  const int wideLength = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 512);
  char narrow[1024];
  const int length = ::WideCharToMultiByte(949, 0, wide, wideLength, narrow, sizeof(narrow), nullptr, nullptr);
  return length > 0 ? std::string(narrow, static_cast<size_t>(length) - 1) : std::string();
}

}  // namespace launcher_test
