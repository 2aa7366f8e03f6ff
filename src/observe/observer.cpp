#include "observe/observer.h"

namespace ferrovane::observe {

const std::shared_ptr<NopObserver>& NopObserver::Shared() {
  // Never destroyed: detached threads may still report while the process exits.
  static const auto* instance = new std::shared_ptr<NopObserver>(std::make_shared<NopObserver>());
  return *instance;
}

}  // namespace ferrovane::observe
