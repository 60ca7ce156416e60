/*
 * Moves two sync secrets between a settings record and the credential store. Loading fills empty
 * secrets and notes in each Entry what the store answered; saving uses those notes to skip
 * needless writes and to spare an entry that could not be read. Loading must come first: with a
 * fresh Entry, saving an empty secret goes on to remove the stored one. The private helpers rely
 * on the public methods holding the mutex.
 */
#include "engine/settings/secrets.h"

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/settings/store.h"

namespace vevodaz::settings {

SecretKeeper::SecretKeeper(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {
  webdav_.name = kWebDavPasswordEntry;
  s3_.name = kS3SecretAccessKeyEntry;
}

void SecretKeeper::fill_on_load(AppSettings& record) {
  std::lock_guard lock(mutex_);
  if (record.webdav_sync) fill(webdav_, record.webdav_sync->password);
  if (record.s3_sync) fill(s3_, record.s3_sync->secret_access_key);
}

void SecretKeeper::fill(Entry& entry, std::string& secret) {
  if (!secret.empty()) return;
  auto got = store_->get(entry.name);
  switch (got.status) {
    case platform::CredentialStatus::Found:
      secret = got.value;
      entry.known = true;
      entry.holds = std::move(got.value);
      break;
    case platform::CredentialStatus::NotFound:
      entry.known = true;
      entry.holds.reset();
      break;
    case platform::CredentialStatus::Unavailable:
      entry.read_failed = true;
      entry.known = false;
      log::get("settings")->warn("读取系统凭据存储中的 {} 失败，保留其中的值，不会删除: {}", entry.name, got.error);
      break;
  }
}

Result<void> SecretKeeper::store_on_save(AppSettings& copy) {
  std::lock_guard lock(mutex_);
  VZ_TRY_VOID(store(webdav_, copy.webdav_sync ? &copy.webdav_sync->password : nullptr));
  VZ_TRY_VOID(store(s3_, copy.s3_sync ? &copy.s3_sync->secret_access_key : nullptr));
  // Blanking waits until both entries are dealt with, so a failure on the second leaves both
  // secrets in the copy.
  if (copy.webdav_sync) copy.webdav_sync->password.clear();
  if (copy.s3_sync) copy.s3_sync->secret_access_key.clear();
  return {};
}

Result<void> SecretKeeper::store(Entry& entry, const std::string* secret) {
  if (secret != nullptr && !secret->empty()) {
    // An unchanged secret needs no store access, so an unreachable store does not block saving
    // other settings.
    if (entry.known && entry.holds == *secret) return {};
    if (auto r = store_->set(entry.name, *secret); !r) {
      // After a failed write the old belief is dropped, so the next save tries again.
      entry.known = false;
      return std::unexpected(AppError::config(fmt::format(
          "无法把 {} 保存到系统凭据存储，已取消保存 (Could not store {} in the system credential store; "
          "saving was cancelled): {}",
          entry.name, entry.name, r.error().message)));
    }
    entry.read_failed = false;
    entry.known = true;
    entry.holds = *secret;
    return {};
  }
  // No secret to keep: the entry goes, unless it could not be read and so was never seen.
  if (entry.read_failed) {
    log::get("settings")->warn("系统凭据存储中的 {} 在加载时未能读取，保留不删", entry.name);
    return {};
  }
  if (entry.known && !entry.holds) return {};
  if (auto r = store_->remove(entry.name); !r) {
    entry.known = false;
    log::get("settings")->warn("删除系统凭据存储中的 {} 失败: {}", entry.name, r.error().message);
    return {};
  }
  entry.known = true;
  entry.holds.reset();
  return {};
}

}  // namespace vevodaz::settings
