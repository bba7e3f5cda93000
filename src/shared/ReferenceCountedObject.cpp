#include "shared/ReferenceCountedObject.h"

ReferenceCountedObject::ReferenceCountedObject() {
    referenceCount_.store(0, std::memory_order_seq_cst);
}

ReferenceCountedObject::~ReferenceCountedObject() = default;

void ReferenceCountedObject::addReference() {
    referenceCount_.fetch_add(1, std::memory_order_seq_cst);
}

void ReferenceCountedObject::releaseReference() {
    // Only the thread that takes the count to zero sees 1 here, so exactly one destroys.
    if (referenceCount_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        destroy();
    }
}

void ReferenceCountedObject::destroy() {
    delete this;
}

int ReferenceCountedObject::getReferenceCount() {
    return referenceCount_.load(std::memory_order_seq_cst);
}

