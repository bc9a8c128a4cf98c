// libcurl helpers for the test server's tests: a streamed (chunked) upload
// and a background reader of an open stream.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace fenndb::test_server_test {

// PUT of `data` in blocks of `block` bytes with no declared length, so
// libcurl sends it in chunked transfer coding. Returns the status (0 when
// the transfer failed).
inline long chunked_put(const std::string& url, const std::string& data, const std::string& auth,
                        size_t block = 4096) {
  struct Source {
    const std::string* data;
    size_t at = 0;
    size_t block;
  } src{&data, 0, block};
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: " + auth).c_str());
  headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  headers = curl_slist_append(headers, "Content-Type: text/plain");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_READFUNCTION,
                   +[](char* buf, size_t size, size_t n, void* user) -> size_t {
                     auto* s = static_cast<Source*>(user);
                     const size_t take = std::min({size * n, s->block, s->data->size() - s->at});
                     std::memcpy(buf, s->data->data() + s->at, take);
                     s->at += take;
                     return take;
                   });
  curl_easy_setopt(c, CURLOPT_READDATA, &src);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return status;
}

// A GET whose body is read on a thread of its own as it arrives; stop() or
// the destructor abandons it.
class StreamReader {
 public:
  StreamReader(const std::string& url, const std::string& auth) {
    thread_ = std::thread([this, url, auth] {
      CURL* c = curl_easy_init();
      curl_slist* headers = nullptr;
      if (!auth.empty()) headers = curl_slist_append(headers, ("Authorization: " + auth).c_str());
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION,
                       +[](char* p, size_t size, size_t n, void* user) -> size_t {
                         auto* self = static_cast<StreamReader*>(user);
                         std::lock_guard lock(self->mu_);
                         self->text_.append(p, size * n);
                         self->cv_.notify_all();
                         return size * n;
                       });
      curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION,
                       +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                         return static_cast<StreamReader*>(user)->stop_.load() ? 1 : 0;
                       });
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
      const CURLcode rc = curl_easy_perform(c);
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      curl_slist_free_all(headers);
      curl_easy_cleanup(c);
      std::lock_guard lock(mu_);
      status_ = status;
      result_ = rc;
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~StreamReader() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the text read so far holds `needle`; false on time-out.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  // Waits until the server ended the body; false on time-out.
  bool wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  long status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  CURLcode result() {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  long status_ = 0;
  CURLcode result_ = CURLE_OK;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace fenndb::test_server_test
