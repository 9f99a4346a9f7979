// Log lines go to standard error, one write per line, so lines from different threads never mix.
#pragma once

#include <string>
#include <string_view>

namespace zq::server {

// Writes `line` followed by a newline with a single write; while the calling thread is holding its
// lines (see HeldLogLines), adds it to them instead.
void log_line(std::string_view line);

// Lines a thread logs while holding them, kept back to be written later in one write, in the order
// logged: a server logs a request's line as it starts on the request and writes it once the answer
// is out. Whatever is still held when this goes is written then.
class HeldLogLines {
 public:
  HeldLogLines() = default;
  ~HeldLogLines() { write(); }
  HeldLogLines(const HeldLogLines&) = delete;
  HeldLogLines& operator=(const HeldLogLines&) = delete;

  // While one of these lives, the lines the thread logs are added to `held`.
  class Holding {
   public:
    explicit Holding(HeldLogLines& held);
    ~Holding();
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

   private:
    HeldLogLines* previous_;
  };

  // Writes the lines held so far, if any.
  void write();

 private:
  friend void log_line(std::string_view line);
  std::string lines_;
};

}  // namespace zq::server
