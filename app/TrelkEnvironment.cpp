/*
 * Default environment: it answers the processor, memory and NUMA questions by passing them to
 * ThreadingHelper, MallocProxy and libnuma, and it opens raw files as shared MeasReader objects.
 * The default constructor delegates to the path constructor with the machine's meminfo and cgroup
 * locations, and usableMemoryKB passes those stored paths on each call.
 */
#include "app/TrelkEnvironment.h"

#include "core/MallocProxy.h"
#include "core/ThreadingHelper.h"
#include "interchange/MeasReader.h"

#include <numa.h>

TrelkEnvironment::TrelkEnvironment() : TrelkEnvironment("/proc/meminfo", "/proc/self/cgroup", "/sys/fs/cgroup")
{
}

TrelkEnvironment::TrelkEnvironment(std::string const& meminfoPath, std::string const& cgroupListPath,
                                   std::string const& cgroupRoot)
    : m_meminfoPath(meminfoPath), m_cgroupListPath(cgroupListPath), m_cgroupRoot(cgroupRoot)
{
}

TrelkEnvironment::~TrelkEnvironment()
{
}

int TrelkEnvironment::processorCount() const
{
    return ThreadingHelper::getMaxThreads();
}

double TrelkEnvironment::usableMemoryKB() const
{
    return MallocProxy::getUsableMem(m_meminfoPath.c_str(), m_cgroupListPath.c_str(), m_cgroupRoot.c_str());
}

bool TrelkEnvironment::numaAvailable() const
{
    // Every other libnuma call is undefined unless this reports support.
    return numa_available() >= 0;
}

int TrelkEnvironment::numaConfiguredNodes() const
{
    return numa_num_configured_nodes();
}

void TrelkEnvironment::setNumaPreferredPolicy() const
{
    // In libnuma, 0 selects the preferred bind policy rather than the strict one.
    numa_set_bind_policy(0);
}

void TrelkEnvironment::setNumaLocalAlloc() const
{
    numa_set_localalloc();
}

boost::shared_ptr<MeasReader> TrelkEnvironment::openRawFile(QString const& path) const
{
    return boost::shared_ptr<MeasReader>(new MeasReader(path, false, true));
}

boost::shared_ptr<MeasReader> TrelkEnvironment::openPrescanFile(QString const& path) const
{
    // Differs from openRawFile only in its second argument, which selects the prescan measurement.
    return boost::shared_ptr<MeasReader>(new MeasReader(path, true, true));
}
