// The Windows caller lookup's seam: the TCP table is read through an interface, so that tests can
// script what it says between the steps of a lookup.
#pragma once

#include <windows.h>

#include <vector>

#include "core/caller.hpp"

namespace tallowen::platform::win {

// What one reading of the system's TCP table says about the client end of a connection.
struct TcpOwners {
  enum Kind { Owner, NoRow, Failed } kind = Failed;
  std::vector<DWORD> pids;  // Owner: every distinct owner the matching rows name (one, normally)
  DWORD state = 0;          // Owner: the first matching row's state (MIB_TCP_STATE_...)
  DWORD error = 0;          // Failed: the system's error code
};

class TcpTable {
 public:
  // The rows whose local end is ends.peer and whose remote end is ends.local. May throw
  // std::bad_alloc.
  virtual TcpOwners owners_of(const ConnectionEnds& ends) = 0;

 protected:
  ~TcpTable() = default;
};

// identify_caller with the table read through table (twice: before and after the owner is opened).
Caller identify_caller_through(const CallerQuery& query, TcpTable& table) noexcept;

}  // namespace tallowen::platform::win
