#include "Http.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <vector>

namespace update {

bool ActiveRequest::Begin(HINTERNET request) {
  std::lock_guard<std::mutex> hold(lock_);
  if (cancelled_) return false;
  request_ = request;
  return true;
}

void ActiveRequest::End() {
  HINTERNET request;
  {
    std::lock_guard<std::mutex> hold(lock_);
    request = request_;
    request_ = nullptr;
  }
  if (request) InternetCloseHandle(request);
}

void ActiveRequest::Cancel() {
  cancelled_ = true;
  End();
}

CancelWatch::CancelWatch(std::function<bool()> pressed, ActiveRequest& active)
    : thread_([this, pressed = std::move(pressed), &active] {
        while (!stop_) {
          if (pressed()) {
            active.Cancel();
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }) {}

CancelWatch::~CancelWatch() {
  stop_ = true;
  thread_.join();
}

void SetSessionOptions(HINTERNET session) {
  DWORD connectTimeout = 10000, retries = 10, receiveTimeout = 100000;
  InternetSetOptionA(session, INTERNET_OPTION_CONNECT_TIMEOUT, &connectTimeout, sizeof connectTimeout);
  InternetSetOptionA(session, INTERNET_OPTION_CONNECT_RETRIES, &retries, sizeof retries);
  InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveTimeout, sizeof receiveTimeout);
  InternetSetOptionA(session, INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, &receiveTimeout, sizeof receiveTimeout);
}

namespace {

// Runs the blocking calls of one exchange (send, reads) on a thread of its own while the caller waits for
// them or for a cancel. Closing a request ends a blocked call on Windows but not everywhere WinINet runs
// (wine), so a cancelled exchange leaves the thread behind rather than waiting out the receive time-out;
// the thread owns everything its calls touch and ends when its call returns.
class RequestThread {
 public:
  RequestThread() : state_(std::make_shared<State>()) {
    thread_ = std::thread([s = state_] {
      std::unique_lock<std::mutex> hold(s->lock);
      for (;;) {
        s->wake.wait(hold, [&] { return s->job || s->quit; });
        if (s->quit) return;
        std::function<void(State&)> job = std::move(s->job);
        s->job = nullptr;
        hold.unlock();
        job(*s);
        hold.lock();
        s->ready = true;
        s->wake.notify_all();
      }
    });
  }
  ~RequestThread() {
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      state_->quit = true;
    }
    state_->wake.notify_all();
    if (abandoned_)
      thread_.detach();
    else
      thread_.join();
  }
  RequestThread(const RequestThread&) = delete;
  RequestThread& operator=(const RequestThread&) = delete;

  // Sends `request` with `body`; false, with the error code, on a failure or a cancel.
  bool Send(HINTERNET request, const std::string& body, const ActiveRequest& active, DWORD& code) {
    state_->body = body;
    return Run(
        [request](State& s) {
          s.ok = HttpSendRequestA(request, nullptr, 0, s.body.empty() ? nullptr : s.body.data(),
                                  static_cast<DWORD>(s.body.size()));
          s.code = s.ok ? 0 : GetLastError();
        },
        active, code);
  }

  // One read of `size` bytes, or fewer at the end of the body (0 there); `data` then points at the `n` bytes
  // read, valid until the next call.
  bool Read(HINTERNET request, DWORD size, const char*& data, DWORD& n, const ActiveRequest& active, DWORD& code) {
    if (state_->data.size() < size) state_->data.resize(size);
    const bool ok = Run(
        [request, size](State& s) {
          s.n = 0;
          s.ok = InternetReadFile(request, s.data.data(), size, &s.n);
          s.code = s.ok ? 0 : GetLastError();
        },
        active, code);
    data = state_->data.data();
    n = ok ? state_->n : 0;
    return ok;
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::function<void(State&)> job;
    bool ready = false, quit = false;
    std::string body;
    std::vector<char> data;
    BOOL ok = FALSE;
    DWORD n = 0, code = 0;
  };

  bool Run(std::function<void(State&)> job, const ActiveRequest& active, DWORD& code) {
    std::unique_lock<std::mutex> hold(state_->lock);
    state_->job = std::move(job);
    state_->ready = false;
    state_->wake.notify_all();
    while (!state_->wake.wait_for(hold, std::chrono::milliseconds(50), [&] { return state_->ready; })) {
      if (active.Cancelled()) {
        abandoned_ = true;
        code = ERROR_INTERNET_OPERATION_CANCELLED;
        return false;
      }
    }
    code = state_->code;
    return state_->ok != FALSE;
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
  bool abandoned_ = false;
};

std::string ErrorText(const char* what, DWORD code) {
  return std::string(what) + " failed, error " + std::to_string(code);
}

DWORD StatusOf(HINTERNET request) {
  DWORD status = 0, size = sizeof status;
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) return 0;
  return status;
}

bool IsRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect of `request` points: scheme, host, port and object. False when the answer names no
// usable address.
struct Address {
  INTERNET_SCHEME scheme = INTERNET_SCHEME_UNKNOWN;
  std::string host;
  INTERNET_PORT port = 0;
  std::string object;
};
bool Crack(const char* url, Address& to) {
  char host[256] = {}, path[2048] = {}, extra[2048] = {};
  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = sizeof host;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = sizeof path;
  parts.lpszExtraInfo = extra;
  parts.dwExtraInfoLength = sizeof extra;
  if (!InternetCrackUrlA(url, 0, 0, &parts) || host[0] == '\0') return false;
  to.scheme = parts.nScheme;
  to.host = host;
  to.port = parts.nPort;
  to.object = std::string(path) + extra;
  return !to.object.empty();
}

// Where `request` went (`from`) and where its redirect points (`to`).
bool RedirectTarget(HINTERNET request, Address& from, Address& to) {
  char location[2048], current[2048], combined[4096];
  DWORD size = sizeof location;
  if (!HttpQueryInfoA(request, HTTP_QUERY_LOCATION, location, &size, nullptr)) return false;
  size = sizeof current;
  if (!InternetQueryOptionA(request, INTERNET_OPTION_URL, current, &size) || !Crack(current, from)) return false;
  size = sizeof combined;
  if (!InternetCombineUrlA(current, location, combined, &size, ICU_NO_ENCODE)) return false;
  return Crack(combined, to);
}

// One exchange: the request, the connection made for a redirect to another host, and the thread of its calls.
struct Exchange {
  RequestThread calls;
  HINTERNET request = nullptr;  // registered with the ActiveRequest, which closes it
  HINTERNET ownConnection = nullptr;
  DWORD status = 0;
  std::string error;
  bool cancelled = false;

  ~Exchange() {
    if (ownConnection) InternetCloseHandle(ownConnection);
  }

  // Opens and sends `verb` `object`, following redirects that keep the scheme, at most kMaxRedirects of
  // them. True when a final answer (not a redirect) arrived; `status` holds it.
  bool Send(HINTERNET connection, const char* verb, std::string object, DWORD flags, const std::string& body,
            ActiveRequest& active) {
    const bool post = std::string(verb) == "POST";
    const INTERNET_SCHEME scheme = (flags & INTERNET_FLAG_SECURE) ? INTERNET_SCHEME_HTTPS : INTERNET_SCHEME_HTTP;
    for (int redirects = 0;; ++redirects) {
      request = HttpOpenRequestA(connection, verb, object.c_str(), nullptr, nullptr, nullptr, flags, 1);
      if (!request) return Fail(ErrorText("HttpOpenRequest", GetLastError()));
      if (!active.Begin(request)) {
        InternetCloseHandle(request);
        request = nullptr;
        cancelled = true;
        return Fail("cancelled");
      }
      if (post) {
        const char* header = "Content-Type: application/json\r\n";
        HttpAddRequestHeadersA(request, header, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD_IF_NEW);
      }
      DWORD code = 0;
      if (!calls.Send(request, body, active, code)) {
        cancelled = active.Cancelled();
        return Fail(cancelled ? "cancelled" : ErrorText("HttpSendRequest", code));
      }
      status = StatusOf(request);
      if (!IsRedirect(status)) return true;

      Address from, to;
      if (redirects == kMaxRedirects) return Fail("more than " + std::to_string(kMaxRedirects) + " redirects");
      if (post && status != 307 && status != 308) return Fail("redirect " + std::to_string(status) + " of a POST");
      if (!RedirectTarget(request, from, to)) return Fail("redirect without a usable address");
      if (to.scheme != scheme)
        return Fail(scheme == INTERNET_SCHEME_HTTPS ? "redirected from HTTPS to another scheme"
                                                    : "redirected from HTTP to another scheme");
      active.End();
      request = nullptr;
      object = to.object;
      if (_stricmp(to.host.c_str(), from.host.c_str()) == 0 && to.port == from.port) continue;
      // Another server: a connection of its own in the same session (and so with the same options).
      HINTERNET session = nullptr;
      DWORD size = sizeof session;
      if (!InternetQueryOptionA(connection, INTERNET_OPTION_PARENT_HANDLE, &session, &size) || !session)
        return Fail("redirect to another server without a session to reach it");
      HINTERNET next = InternetConnectA(session, to.host.c_str(), to.port, "", "", INTERNET_SERVICE_HTTP, 0, 1);
      if (!next) return Fail(ErrorText("InternetConnect", GetLastError()));
      if (ownConnection) InternetCloseHandle(ownConnection);
      ownConnection = connection = next;
    }
  }

  bool Fail(std::string why) {
    error = std::move(why);
    return false;
  }
};

}  // namespace

bool PostJson(HINTERNET connection, const char* object, const std::string& body, size_t maxBytes, ActiveRequest& active,
              HttpReply& reply) {
  reply = HttpReply{};
  Exchange exchange;
  bool ok = exchange.Send(connection, "POST", object, kRequestFlags | INTERNET_FLAG_SECURE, body, active);
  if (ok) {
    reply.status = exchange.status;
    for (;;) {
      const char* data = nullptr;
      DWORD n = 0, code = 0;
      if (!exchange.calls.Read(exchange.request, 4096, data, n, active, code)) {
        exchange.cancelled = active.Cancelled();
        exchange.error = exchange.cancelled ? "cancelled" : ErrorText("InternetReadFile", code);
        ok = false;
        break;
      }
      if (n == 0) break;
      if (reply.body.size() + n > maxBytes) {
        exchange.error = "reply larger than " + std::to_string(maxBytes) + " bytes";
        ok = false;
        break;
      }
      reply.body.append(data, n);
    }
  }
  reply.error = exchange.error;
  reply.cancelled = exchange.cancelled;
  active.End();
  return ok;
}

Transfer FetchToFile(HINTERNET connection, const TransferFile& file, DWORD readSize, ActiveRequest& active,
                     const ReadObserver& onRead, DWORD& status, std::string& error) {
  status = 0;
  // Created new: a file or link left under the temporary name is removed, never written through.
  DeleteFileA(file.localFile.c_str());
  HANDLE out = CreateFileA(file.localFile.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    error = ErrorText("CreateFile", GetLastError());
    return Transfer::LocalFile;
  }

  if (file.checkCreated && !file.checkCreated(out, error)) {
    CloseHandle(out);
    DeleteFileA(file.localFile.c_str());
    return Transfer::LocalFile;
  }

  Transfer result = Transfer::Ok;
  Exchange exchange;
  if (!exchange.Send(connection, "GET", file.object, kRequestFlags | (file.secure ? INTERNET_FLAG_SECURE : 0), "",
                     active)) {
    error = exchange.error;
    result = exchange.cancelled ? Transfer::Cancelled : Transfer::NetworkError;
  } else if ((status = exchange.status) != 200) {
    error = "HTTP status " + std::to_string(status);
    result = Transfer::HttpStatus;
  } else {
    // A read returns only when its bytes are all there (or the body ends), so it never asks for more than
    // the listed rest of the file, and its size follows the line: it doubles while reads come back at once
    // and halves while they take long, so that a slow server still shows progress.
    int64_t received = 0;
    const DWORD largest = std::max<DWORD>(readSize, 1), smallest = std::min(kFirstReadBytes, largest);
    DWORD block = smallest;
    for (;;) {
      if (active.Cancelled()) {
        result = Transfer::Cancelled;
        break;
      }
      const int64_t rest = file.expectedSize - received;
      const DWORD want = rest <= 0 ? 1 : static_cast<DWORD>(std::min<int64_t>(block, rest));
      const DWORD started = GetTickCount();
      const char* data = nullptr;
      DWORD n = 0, code = 0;
      if (!exchange.calls.Read(exchange.request, want, data, n, active, code)) {
        error = ErrorText("InternetReadFile", code);
        result = active.Cancelled() ? Transfer::Cancelled : Transfer::NetworkError;
        break;
      }
      if (n == 0) break;
      DWORD written = 0;
      if (!WriteFile(out, data, n, &written, nullptr) || written != n) {
        error = ErrorText("WriteFile", GetLastError());
        result = Transfer::LocalFile;
        break;
      }
      const DWORD took = GetTickCount() - started;
      if (n == want && took < kQuickReadMs) block = std::min(block * 2, largest);
      if (took > kSlowReadMs) block = std::max(block / 2, smallest);
      received += n;
      if (!onRead(n)) {
        result = Transfer::Cancelled;
        break;
      }
      // More than listed: the size check fails anyway, so a server that never stops is not followed.
      if (received > file.expectedSize) break;
    }
  }
  active.End();
  // The bytes reach the disk before the file can be moved into place.
  if (result == Transfer::Ok && !FlushFileBuffers(out)) {
    error = ErrorText("FlushFileBuffers", GetLastError());
    result = Transfer::LocalFile;
  }
  CloseHandle(out);
  return result;
}

}  // namespace update
