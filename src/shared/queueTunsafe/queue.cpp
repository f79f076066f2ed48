/*
 * Compiles the std::any queue here once, matching the header's extern template declaration.
 */
#include "shared/queueTunsafe/queueTunsafe.h"

namespace queueTunsafe {

template class Queue<std::any>;

}  // namespace queueTunsafe
