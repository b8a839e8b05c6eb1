#pragma once
// The HTTP(S) side of the update road over WinINet: session options, the version request and the transfer
// of one file into a local file. Certificate errors are never ignored, redirects are never followed by the
// layer below: only redirects that keep the scheme are followed here, a few at most.
#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace update {

// The request that currently runs, so that the UI thread can close it: a call blocked on a stalled
// server then returns at once instead of after the receive time-out.
class ActiveRequest {
 public:
  // False when a cancel came first; the caller then closes the request itself.
  bool Begin(HINTERNET request);
  // Closes the request unless Cancel already did.
  void End();
  // Sets the cancel flag and closes the running request. Any thread.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }

 private:
  std::mutex lock_;
  HINTERNET request_ = nullptr;
  std::atomic<bool> cancelled_{false};
};

// While alive, watches `pressed` (the dialog's cancel flag, written by the UI thread) and cancels `active`
// as soon as it is set, so that a running exchange ends at once.
class CancelWatch {
 public:
  CancelWatch(std::function<bool()> pressed, ActiveRequest& active);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connect 10 s, 10 retries, receive 100 s: set on the session before every version check.
void SetSessionOptions(HINTERNET session);

constexpr DWORD kRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_EXISTING_CONNECT | INTERNET_FLAG_NO_CACHE_WRITE |
                                INTERNET_FLAG_NO_AUTO_REDIRECT;
constexpr int kMaxRedirects = 5;
// Bytes asked for by one read of a download: from the first read's up to the largest, as the line allows.
constexpr DWORD kReadBlockBytes = 1024 * 1024;
constexpr DWORD kFirstReadBytes = 4096;
constexpr DWORD kQuickReadMs = 20;  // a read this quick doubles the next one
constexpr DWORD kSlowReadMs = 150;  // a read this slow halves the next one

struct HttpReply {
  DWORD status = 0;  // HTTP status; 0 when no reply came
  std::string body;
  std::string error;  // why the exchange failed, for the log
  bool cancelled = false;
};

// POSTs `body` as "application/json" over TLS and reads the whole reply (at most `maxBytes`; a longer one
// fails). False on a network or TLS failure, a cancel, a redirect to another scheme or too many redirects
// (307 and 308 are followed with the same body), or an oversized reply.
bool PostJson(HINTERNET connection, const char* object, const std::string& body, size_t maxBytes, ActiveRequest& active,
              HttpReply& reply);

enum class Transfer { Ok, HttpStatus, Cancelled, NetworkError, LocalFile };

struct TransferFile {
  std::string object;  // GET object name
  bool secure = false;
  std::string localFile;  // created new: any file or link of that name is removed first
  int64_t expectedSize = 0;
  // Looks at the new file before anything is fetched; false, with a reason, refuses it.
  std::function<bool(HANDLE created, std::string& error)> checkCreated;
};

// Called after every read with the bytes of that read; returns false to cancel.
using ReadObserver = std::function<bool(DWORD bytes)>;

// GETs one file into `file.localFile` in reads of up to `readSize` bytes until the server ends the body,
// stopping once more than the expected size arrived. The file is flushed to the disk before it is closed.
// `status` receives the HTTP status.
Transfer FetchToFile(HINTERNET connection, const TransferFile& file, DWORD readSize, ActiveRequest& active,
                     const ReadObserver& onRead, DWORD& status, std::string& error);

}  // namespace update
