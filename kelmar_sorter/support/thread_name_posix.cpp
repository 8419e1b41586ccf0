/*
 * Sets and reads the calling thread's name through the pthread calls, cutting it to the 15 bytes
 * that fit beside the terminating NUL in Linux's 16-byte name buffer.
 */
#include <pthread.h>

#include <string>

#include "kelmar_sorter/support/thread_name.hpp"

namespace kelmar_sorter {

void set_thread_name(std::string_view name) {
  std::size_t size = std::min<std::size_t>(name.size(), 15);
  // Never half a UTF-8 character.
  while (size < name.size() && size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
  ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, size)).c_str());
}

std::string thread_name() {
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace kelmar_sorter
