#include "internal/base/queue.h"

namespace orvel::base {

const Error& QueueClosed() {
  static const Error err = Error::New("queue closed");
  return err;
}

}  // namespace orvel::base
