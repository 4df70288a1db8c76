// Must NOT compile under the thread-safety analysis: tests/lint/thread_safety.py
// checks that clang reports the unguarded write below before it trusts a
// clean pass over the product sources.
#include "core/base/mutex.h"

namespace {

struct Probe {
  qlm::Mutex mu;
  int value GUARDED_BY(mu) = 0;
  void unguardedWrite() { value = 1; }
};

}  // namespace

int main() {
  Probe p;
  p.unguardedWrite();
  return 0;
}
