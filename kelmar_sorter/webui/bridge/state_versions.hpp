// The JSON part of the bridge's state with a version number per top-level key, so that a poller
// which already holds the state is sent only what moved since its last answer. Every write goes
// through operator[] (which marks its key), reads go through read(). The marks become a version
// number only when the state is answered (settle), so a burst of writes between two polls costs
// one version, and a poll that finds nothing marked costs a few comparisons.
//
// Version numbers come from one counter per process that starts at the current time in
// microseconds: a number handed out by an earlier bridge (or an earlier process, which polled far
// fewer times than it ran microseconds) is never taken for one of this bridge's, so its holder
// gets the whole state. They stay below 2^53, exact as a page's numbers.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

class VersionedState {
 public:
  using Version = unsigned long long;

  VersionedState();
  explicit VersionedState(Json record) : VersionedState() { record_ = std::move(record); }

  // Write access: the key counts as changed.
  Json& operator[](const std::string& key) {
    changed_.insert(key);
    return record_[key];
  }
  // Read access; a missing key reads as null.
  const Json& read(const std::string& key) const;
  bool contains(const std::string& key) const { return record_.contains(key); }
  const Json& record() const { return record_; }
  // Edits the whole record at once (tests): every key counts as changed.
  template <typename Edit>
  void edit_all(Edit&& edit) {
    edit(record_);
    for (const auto& [key, value] : record_.items()) changed_.insert(key);
  }

  // A key whose answer is made outside the record and is small: it counts as changed when its
  // text differs from the text last observed.
  void observe(const std::string& key, std::string text) const;
  // Turns the marks into versions: the state's version, new when anything was marked.
  Version settle() const;

  Version version() const { return version_; }
  // The version in which `key` last changed (the bridge's first version when it never did).
  Version key_version(const std::string& key) const;
  // The answer text of `key` kept at `version` (null when none is kept at that version); keeping a
  // new text replaces the old one.
  const std::string* kept_text(const std::string& key, Version version) const;
  void keep_text(const std::string& key, Version version, std::string text) const;
  // Forgets every kept text (tests compare the kept answer with one written anew).
  void forget_texts() const { kept_.clear(); }

  // Whether `version` was handed out by this record (a caller holding it can be sent changes).
  bool knows(Version version) const { return version >= base_ && version <= version_; }

 private:
  Json record_ = Json::object();
  // The bookkeeping of versions changes when the state is read; the record itself does not.
  mutable std::set<std::string, std::less<>> changed_;
  mutable std::map<std::string, Version, std::less<>> versions_;
  mutable std::map<std::string, std::string, std::less<>> observed_;
  mutable std::map<std::string, std::pair<Version, std::string>, std::less<>> kept_;
  Version base_ = 0;
  mutable Version version_ = 0;
};

}  // namespace kelmar_sorter
