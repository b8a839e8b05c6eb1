#include "Http.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>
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

// Reads a request's body on a thread of its own, one read at a time, while the caller waits for the read
// or a cancel. Closing a request ends a blocked read on Windows but not everywhere WinINet runs (wine),
// so a cancelled transfer leaves the reader behind rather than waiting out the receive time-out; the
// reader owns its buffer and ends when its read returns.
class Reader {
 public:
  Reader(HINTERNET request, DWORD size) : state_(std::make_shared<State>()) {
    state_->request = request;
    state_->data.resize(size);
    thread_ = std::thread([s = state_] {
      std::unique_lock<std::mutex> hold(s->lock);
      for (;;) {
        s->wake.wait(hold, [&] { return s->wanted || s->quit; });
        if (s->quit) return;
        s->wanted = false;
        hold.unlock();
        DWORD n = 0;
        BOOL ok = InternetReadFile(s->request, s->data.data(), static_cast<DWORD>(s->data.size()), &n);
        DWORD code = ok ? 0 : GetLastError();
        hold.lock();
        s->n = n;
        s->ok = ok;
        s->code = code;
        s->ready = true;
        s->wake.notify_all();
      }
    });
  }
  ~Reader() {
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

  // One read into `out` (the reader's buffer size); false on a failed read or a cancel.
  bool Read(char* out, DWORD& n, DWORD& code, const ActiveRequest& active) {
    std::unique_lock<std::mutex> hold(state_->lock);
    state_->wanted = true;
    state_->ready = false;
    state_->wake.notify_all();
    while (!state_->wake.wait_for(hold, std::chrono::milliseconds(50), [&] { return state_->ready; })) {
      if (active.Cancelled()) {
        abandoned_ = true;
        code = ERROR_INTERNET_OPERATION_CANCELLED;
        return false;
      }
    }
    n = state_->n;
    code = state_->code;
    if (!state_->ok) return false;
    std::memcpy(out, state_->data.data(), n);
    return true;
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    HINTERNET request = nullptr;
    std::vector<char> data;
    bool wanted = false, ready = false, quit = false;
    BOOL ok = FALSE;
    DWORD n = 0, code = 0;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
  bool abandoned_ = false;
};

std::string LastError(const char* what) {
  return std::string(what) + " failed, error " + std::to_string(GetLastError());
}

DWORD StatusOf(HINTERNET request) {
  DWORD status = 0, size = sizeof status;
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) return 0;
  return status;
}

// A secure request must not have been redirected to plain HTTP.
bool StillSecure(HINTERNET request) {
  char url[2048];
  DWORD size = sizeof url;
  if (!InternetQueryOptionA(request, INTERNET_OPTION_URL, url, &size)) return false;
  return _strnicmp(url, "https:", 6) == 0;
}

}  // namespace

bool PostJson(HINTERNET connection, const char* object, const std::string& body, size_t maxBytes, ActiveRequest& active,
              HttpReply& reply) {
  reply = HttpReply{};
  HINTERNET request =
      HttpOpenRequestA(connection, "POST", object, nullptr, nullptr, nullptr, kRequestFlags | INTERNET_FLAG_SECURE, 1);
  if (!request) {
    reply.error = LastError("HttpOpenRequest");
    return false;
  }
  if (!active.Begin(request)) {
    InternetCloseHandle(request);
    reply.error = "cancelled";
    return false;
  }
  bool ok = false;
  const char* header = "Content-Type: application/json\r\n";
  HttpAddRequestHeadersA(request, header, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD_IF_NEW);
  if (!HttpSendRequestA(request, nullptr, 0, const_cast<char*>(body.data()), static_cast<DWORD>(body.size()))) {
    reply.error = LastError("HttpSendRequest");
  } else if (!StillSecure(request)) {
    reply.error = "redirected away from HTTPS";
  } else {
    reply.status = StatusOf(request);
    ok = true;
    char chunk[4096];
    for (;;) {
      DWORD n = 0;
      if (!InternetReadFile(request, chunk, sizeof chunk, &n)) {
        reply.error = LastError("InternetReadFile");
        ok = false;
        break;
      }
      if (n == 0) break;
      if (reply.body.size() + n > maxBytes) {
        reply.error = "reply larger than " + std::to_string(maxBytes) + " bytes";
        ok = false;
        break;
      }
      reply.body.append(chunk, n);
    }
  }
  active.End();
  return ok;
}

Transfer FetchToFile(HINTERNET connection, const TransferFile& file, char* buffer, DWORD bufferSize,
                     ActiveRequest& active, const std::function<bool(DWORD)>& onRead, DWORD& status,
                     std::string& error) {
  status = 0;
  HANDLE out = CreateFileA(file.localFile.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    error = LastError("CreateFile");
    return Transfer::LocalFile;
  }
  DWORD flags = kRequestFlags | (file.secure ? INTERNET_FLAG_SECURE : 0);
  HINTERNET request = HttpOpenRequestA(connection, "GET", file.object.c_str(), nullptr, nullptr, nullptr, flags, 1);
  if (!request) {
    error = LastError("HttpOpenRequest");
    CloseHandle(out);
    return Transfer::NetworkError;
  }
  if (!active.Begin(request)) {
    InternetCloseHandle(request);
    CloseHandle(out);
    return Transfer::Cancelled;
  }

  Transfer result = Transfer::Ok;
  if (!HttpSendRequestA(request, nullptr, 0, nullptr, 0)) {
    error = LastError("HttpSendRequest");
    result = active.Cancelled() ? Transfer::Cancelled : Transfer::NetworkError;
  } else if (file.secure && !StillSecure(request)) {
    error = "redirected away from HTTPS";
    result = Transfer::NetworkError;
  } else if ((status = StatusOf(request)) != 200) {
    error = "HTTP status " + std::to_string(status);
    result = Transfer::HttpStatus;
  } else {
    Reader reader(request, bufferSize);
    int64_t received = 0;
    for (;;) {
      if (active.Cancelled()) {
        result = Transfer::Cancelled;
        break;
      }
      DWORD n = 0, code = 0;
      if (!reader.Read(buffer, n, code, active)) {
        error = "InternetReadFile failed, error " + std::to_string(code);
        result = active.Cancelled() ? Transfer::Cancelled : Transfer::NetworkError;
        break;
      }
      if (n == 0) break;
      DWORD written = 0;
      if (!WriteFile(out, buffer, n, &written, nullptr) || written != n) {
        error = LastError("WriteFile");
        result = Transfer::LocalFile;
        break;
      }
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
  CloseHandle(out);
  return result;
}

}  // namespace update
