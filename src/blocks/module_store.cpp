/*
 * Gives each thread a nestable lookup batch: the outermost constructor draws an id from a
 * process-wide counter, and the matching destructor resets it to 0.
 */
#include "blocks/module_store.hpp"

#include <atomic>

namespace orvs {

namespace {

std::atomic<std::uint64_t> g_last_batch{0};

struct ThreadBatch {
    std::uint64_t id = 0;
    int depth = 0;
};
thread_local ThreadBatch t_batch;

}  // namespace

LookupBatch::LookupBatch() {
    if (t_batch.depth++ == 0) t_batch.id = ++g_last_batch;
}

LookupBatch::~LookupBatch() {
    if (--t_batch.depth == 0) t_batch.id = 0;
}

std::uint64_t LookupBatch::current() { return t_batch.id; }

}  // namespace orvs
