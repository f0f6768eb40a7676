#pragma once

// The conversation-device endpoints of an instance server for its one signed-in user: GET
// /api/v1/devices, POST /api/v1/devices and POST /api/v1/devices/{id}/key-packages. Answers
// are written here as text; request bodies are read only as far as the endpoint needs.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvane/testing/http_server.hpp"

namespace korvane::testing {

class DeviceEndpoints {
 public:
  struct Device {
    std::uint64_t id = 0;
    std::uint64_t user = 0;
    std::string signature_key;  // base64, as the client sent it
    // The server's count of unclaimed key packages; none: written as null, or left out when
    // `count_absent` is set.
    std::optional<std::uint32_t> key_packages;
    bool count_absent = false;
    std::uint64_t created_ms = 1000;
    // Every key package received for it, base64, in arrival order.
    std::vector<std::string> received{};
  };

  explicit DeviceEndpoints(std::uint64_t user, std::uint64_t first_id = 100) : user_(user), next_id_(first_id) {}

  // The answer when the request is one of these endpoints.
  std::optional<Reply> handle(const RecordedRequest& request);

  void add_device(Device device);
  // Forgets every device; new ones get ids from `first_id` on.
  void clear(std::uint64_t first_id);
  std::vector<Device> devices() const;
  // Answers the next registrations with these replies (and registers nothing for them).
  void push_registration_reply(Reply reply);
  // Called with each request of these endpoints as it arrives, before it is answered.
  void on_request(std::function<void(const RecordedRequest&)> hook);

 private:
  mutable std::mutex mutex_;
  std::uint64_t user_;
  std::uint64_t next_id_;
  std::vector<Device> devices_;
  std::deque<Reply> registration_replies_;
  std::function<void(const RecordedRequest&)> hook_;
};

}  // namespace korvane::testing
