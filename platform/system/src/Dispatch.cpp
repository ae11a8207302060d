#include "OrvexSystem/Dispatch.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace OrvexSystem::Dispatch {

namespace {

boost::asio::thread_pool& GlobalPool()
{
    // Enough workers that one long job (a daemon's Run) never starves the others.
    static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
    return pool;
}

} // namespace

void Async(std::function<void()> job) { boost::asio::post(GlobalPool(), std::move(job)); }

} // namespace OrvexSystem::Dispatch
