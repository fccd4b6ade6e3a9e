#ifndef TRELK_APP_TRELKENVIRONMENT_H
#define TRELK_APP_TRELKENVIRONMENT_H

#include <QString>

#include <boost/shared_ptr.hpp>

#include <string>

class MeasReader;

// What the driver asks of the machine and of the raw-file reader while it sets
// up a run: the processor count, the memory figure, the NUMA library and
// the opening of a raw measurement file and of its coil-sensitivity prescan. The driver holds one environment; the
// default one answers from the machine (OpenMP run time, /proc/meminfo and
// the process's memory cgroup, libnuma) and opens files with MeasReader.
// Tests replace it, or give it memory files of their own, to set up a run
// without the machine or a raw file in the way.
class TrelkEnvironment {
public:
    // Memory figure from "/proc/meminfo", "/proc/self/cgroup" and the
    // cgroup hierarchies under "/sys/fs/cgroup".
    TrelkEnvironment();
    // Memory figure from a file of the "/proc/meminfo" format, a file of the
    // "/proc/self/cgroup" format and the directory where the cgroup
    // hierarchies are mounted.
    TrelkEnvironment(std::string const& meminfoPath, std::string const& cgroupListPath, std::string const& cgroupRoot);
    virtual ~TrelkEnvironment();

    // Processors reported by the OpenMP run time.
    virtual int processorCount() const;
    // Memory in kB that the kernel can give the run (MemAvailable, bounded by
    // the headroom of the memory cgroup: MallocProxy::getUsableMem), the
    // figure the thread counts are chosen by and a run beyond the machine is
    // refused by; 0 when unknown.
    virtual double usableMemoryKB() const;
    // Whether the NUMA library works on this machine.
    virtual bool numaAvailable() const;
    // Configured NUMA nodes; call only when numaAvailable().
    virtual int numaConfiguredNodes() const;
    // Prefer (without enforcing) the memory policy's nodes for new pages; call
    // only when numaAvailable().
    virtual void setNumaPreferredPolicy() const;
    // New pages of the calling thread from its own node; call only when
    // numaAvailable(). Called from the job threads.
    virtual void setNumaLocalAlloc() const;
    // Opens a raw measurement file as the run's main reader (no prescan
    // measurement, protocol lines echoed). Never null; a file the reader
    // cannot parse gives a reader whose dimensions read as 0.
    virtual boost::shared_ptr<MeasReader> openRawFile(QString const& path) const;
    // Opens the coil-sensitivity prescan of a raw file: the measurement named
    // "AdjCoilSens" with both of its first scans (surface and body coils),
    // protocol lines echoed. Never null, as openRawFile.
    virtual boost::shared_ptr<MeasReader> openPrescanFile(QString const& path) const;

private:
    std::string m_meminfoPath;
    std::string m_cgroupListPath;
    std::string m_cgroupRoot;
};

#endif
