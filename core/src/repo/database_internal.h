// Test seams of the database layer's connection pool: a shorter wait for a free connection, and
// moving connection ages into the past so replacement can be tested without waiting; waiting for the
// write-back of the files. Tests only.
#pragma once

#include <chrono>

#include "zelk_quarvel/repo/database.h"

namespace zq {

struct DatabaseTestAccess {
  // How long connection() waits for a free connection (30 s unless changed).
  static void set_connection_wait(const Database& db, std::chrono::milliseconds wait);
  // Moves the open time and the last-use time of every idle connection of the pool into the past.
  static void backdate_idle_connections(const Database& db, std::chrono::seconds opened_earlier,
                                        std::chrono::seconds used_earlier);
  // Returns once the write-back asked for so far (start_writeback) has been done.
  static void wait_for_writeback();
};

}  // namespace zq
