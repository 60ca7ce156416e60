/*
 * Keeps secrets in a map behind one mutex, which also guards the failure flags and the call
 * counters. The store calls count themselves first, then check their flag, and only then touch the
 * map, so failed calls are counted too. The test-side methods take the same lock, so a test can
 * change flags or entries while other threads use the store.
 */
#include "testing/fake_credential_store.h"

namespace vevodaz::testing {

platform::CredentialRead FakeCredentialStore::get(std::string_view name) {
  std::lock_guard lock(mutex_);
  ++get_calls_;
  // Checked before the lookup, so a missing name also reads as Unavailable, not NotFound.
  if (fail_get_) return {platform::CredentialStatus::Unavailable, {}, "fake credential store unavailable"};
  auto it = entries_.find(name);
  if (it == entries_.end()) return {platform::CredentialStatus::NotFound, {}, {}};
  return {platform::CredentialStatus::Found, it->second, {}};
}

std::expected<void, platform::CredentialError> FakeCredentialStore::set(std::string_view name,
                                                                        std::string_view secret) {
  std::lock_guard lock(mutex_);
  ++set_calls_;
  if (fail_set_) return std::unexpected(platform::CredentialError{"fake credential store unavailable"});
  entries_.insert_or_assign(std::string(name), std::string(secret));
  return {};
}

std::expected<void, platform::CredentialError> FakeCredentialStore::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  ++remove_calls_;
  if (fail_remove_) return std::unexpected(platform::CredentialError{"fake credential store unavailable"});
  // Removing a name that isn't there succeeds and still counts as a call.
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  return {};
}

void FakeCredentialStore::set_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  // Overwrites the separate flags: after fail_get(true), set_unavailable(false) makes get work
  // again.
  fail_get_ = fail_set_ = fail_remove_ = unavailable;
}
void FakeCredentialStore::fail_get(bool fail) {
  std::lock_guard lock(mutex_);
  fail_get_ = fail;
}
void FakeCredentialStore::fail_set(bool fail) {
  std::lock_guard lock(mutex_);
  fail_set_ = fail;
}
void FakeCredentialStore::fail_remove(bool fail) {
  std::lock_guard lock(mutex_);
  fail_remove_ = fail;
}

void FakeCredentialStore::put(std::string_view name, std::string_view secret) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(name), std::string(secret));
}

std::optional<std::string> FakeCredentialStore::entry(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string, std::less<>> FakeCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can walk it while the store changes.
  return entries_;
}

int FakeCredentialStore::get_calls() const {
  std::lock_guard lock(mutex_);
  return get_calls_;
}
int FakeCredentialStore::set_calls() const {
  std::lock_guard lock(mutex_);
  return set_calls_;
}
int FakeCredentialStore::remove_calls() const {
  std::lock_guard lock(mutex_);
  return remove_calls_;
}

}  // namespace vevodaz::testing
