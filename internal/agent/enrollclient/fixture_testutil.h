// A tiny HTTP/1.1 server on loopback for enrollment tests: it records each request and
// answers with what the test set (status, body), or holds the answer back until stopped.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarno::agent::enrollclient::testutil {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class EnrollServer {
 public:
  EnrollServer();
  ~EnrollServer();
  EnrollServer(const EnrollServer&) = delete;
  EnrollServer& operator=(const EnrollServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const { return url_; }

  // The next answers. `hang` keeps the connection open without answering until the server
  // is destroyed.
  void Answer(int status, std::string body, std::string content_type = "text/plain");
  void Hang();

  std::vector<SeenRequest> Requests();

 private:
  void Serve();
  void Handle(int fd);

  int listen_fd_ = -1;
  std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool hang_ = false;
  int status_ = 500;
  std::string body_ = "not configured\n";
  std::string content_type_ = "text/plain";
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// The body of a 201 answer as the server sends it.
std::string EnrolledBody(const std::string& host_id, const std::string& credential,
                         const std::string& bridge_cidr);

}  // namespace tarno::agent::enrollclient::testutil
