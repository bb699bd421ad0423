/*
 * Checks how FetchSinkRef counts the holders of a sink, then the defaults of an empty resource and
 * the text given for result codes. The sink under test lives on the stack and merely counts its
 * Destroy calls, so it can still be examined after the last reference has gone.
 */
#include <gtest/gtest.h>

#include "vtl/fetch.h"

namespace {

class CountingSink : public vtl::FetchSink {
public:
    void Init(uint64_t, const vtl::FetchRequest&) override {}
    void Issue(uint64_t, const vtl::FetchResource&) override {}
    bool Begin(uint64_t, const vtl::FetchResource&) override { return true; }
    bool Content(uint64_t, const void*, uint64_t, uint32_t) override { return true; }
    void End(uint64_t, vtl::FetchResult) override {}
    void Destroy() override { ++destroyed; }
    int destroyed = 0;
};

TEST(FetchSink, LastHolderCallsDestroyOnce) {
    CountingSink sink;
    EXPECT_EQ(sink.RefCount(), 0);
    {
        vtl::FetchSinkRef first(&sink);
        vtl::FetchSinkRef copy = first;
        vtl::FetchSinkRef moved = std::move(copy);
        EXPECT_FALSE(copy);
        // Copying added a holder while moving passed one on, leaving first and moved.
        EXPECT_EQ(sink.RefCount(), 2);
        first.Reset();
        // moved still holds the sink, so Destroy must wait for the end of the block.
        EXPECT_EQ(sink.destroyed, 0);
    }
    EXPECT_EQ(sink.RefCount(), 0);
    EXPECT_EQ(sink.destroyed, 1);
}

TEST(FetchRecords, EmptyResourceAndResultNames) {
    vtl::FetchResource empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.offset, 0u);
    EXPECT_EQ(empty.size, UINT64_MAX);
    EXPECT_EQ(empty.totalSize, UINT64_MAX);
    vtl::FetchResource target;
    target.url = vtl::URL("web://h/p");
    EXPECT_FALSE(target.IsEmpty());

    EXPECT_STREQ(vtl::FetchResultToString(vtl::FETCH_OK), "FETCH_OK");
    EXPECT_STREQ(vtl::FetchResultToString(vtl::FETCH_ERR_NOT_FOUND), "FETCH_ERR_NOT_FOUND");
    EXPECT_STREQ(vtl::FetchResultToString(vtl::FETCH_ERR_FAILURE), "FETCH_ERR_FAILURE");
    // A code without a name yields fallback text, not null.
    EXPECT_STREQ(vtl::FetchResultToString(14), "FETCH_ERR_<unknown>");
}

}  // namespace
