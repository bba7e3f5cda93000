#include "shared/ReferenceCountedObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class Counted : public ReferenceCountedObject {
public:
    explicit Counted(std::atomic<int>* destructions) : destructions_(destructions) {}
    ~Counted() override { ++*destructions_; }

private:
    std::atomic<int>* destructions_;
};

TEST(ReferenceCountedObjectTest, StartsAtZeroAndIsDeletedOnceWhenTheLastReferenceGoes) {
    std::atomic<int> destructions{0};
    Counted* object = new Counted(&destructions);
    EXPECT_EQ(object->getReferenceCount(), 0);
    object->addReference();
    object->addReference();
    EXPECT_EQ(object->getReferenceCount(), 2);
    object->releaseReference();
    EXPECT_EQ(destructions.load(), 0);
    object->releaseReference();
    EXPECT_EQ(destructions.load(), 1);
}

TEST(ReferenceCountedObjectTest, ConcurrentAddsAndReleasesKeepAHeldObjectAlive) {
    std::atomic<int> destructions{0};
    Counted* object = new Counted(&destructions);
    object->addReference();
    auto churn = [object] {
        for (int i = 0; i < 100000; ++i) {
            object->addReference();
            object->releaseReference();
        }
    };
    std::thread first(churn);
    std::thread second(churn);
    first.join();
    second.join();
    EXPECT_EQ(object->getReferenceCount(), 1);
    EXPECT_EQ(destructions.load(), 0);
    object->releaseReference();
    EXPECT_EQ(destructions.load(), 1);
}

TEST(ReferenceCountedObjectTest, LastReleaseOnAnyThreadDeletesExactlyOnce) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> destructions{0};
        Counted* object = new Counted(&destructions);
        object->addReference();
        object->addReference();
        std::thread other([object] { object->releaseReference(); });
        object->releaseReference();
        other.join();
        ASSERT_EQ(destructions.load(), 1);
    }
}

}  // namespace
