// FakeCredentialStore: an in-memory credential store for tests that can be made to fail.
//
//   auto store = std::make_shared<vevodaz::testing::FakeCredentialStore>();
//   store->put("webdavSync.password", "s3cret");       // preset an entry
//   store->set_unavailable(true);                       // every call now fails / reads Unavailable
//   ... run code ...
//   EXPECT_EQ(store->entry("webdavSync.password"), "s3cret");
//
// Each kind of call can be failed on its own (fail_get, fail_set, fail_remove); a failed call
// changes nothing. Calls are counted per kind. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/platform/credential_store.h"

namespace vevodaz::testing {

class FakeCredentialStore final : public platform::CredentialStore {
 public:
  platform::CredentialRead get(std::string_view name) override;
  [[nodiscard]] std::expected<void, platform::CredentialError> set(std::string_view name,
                                                                   std::string_view secret) override;
  [[nodiscard]] std::expected<void, platform::CredentialError> remove(std::string_view name) override;

  // Every kind of call fails while set.
  void set_unavailable(bool unavailable);
  void fail_get(bool fail);
  void fail_set(bool fail);
  void fail_remove(bool fail);

  // Direct access to the entries, bypassing failures and counters.
  void put(std::string_view name, std::string_view secret);
  std::optional<std::string> entry(std::string_view name) const;
  std::map<std::string, std::string, std::less<>> entries() const;

  int get_calls() const;
  int set_calls() const;
  int remove_calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  bool fail_get_ = false;
  bool fail_set_ = false;
  bool fail_remove_ = false;
  int get_calls_ = 0;
  int set_calls_ = 0;
  int remove_calls_ = 0;
};

}  // namespace vevodaz::testing
