// Intrusive atomic reference count for objects that several threads hold at once
// (ClientDescriptor, AwsServices::IPipeline). The count starts at 0; the thread whose
// releaseReference takes it to 0 deletes the object. Any thread may add or release.
#pragma once

#include <atomic>

class ReferenceCountedObject {
public:
    ReferenceCountedObject();
    virtual ~ReferenceCountedObject();
    ReferenceCountedObject(const ReferenceCountedObject&) = delete;
    ReferenceCountedObject& operator=(const ReferenceCountedObject&) = delete;

    virtual void addReference();
    virtual void releaseReference();
    virtual void destroy();
    virtual int getReferenceCount();

private:
    std::atomic<int> referenceCount_;
};
