/*
 * Default bodies of the SignalModel interface: the flagged overloads, clone and the frame-wise
 * calls do nothing or report no support, and transformMulti runs the single-channel transforms
 * channel by channel.
 */
#include "nufft/SignalModel.h"

SignalModel::~SignalModel() {}

SignalModel* SignalModel::clone() { return nullptr; }

void SignalModel::transformForward(Data&, Data&, bool, Data*) {}

void SignalModel::transformAdjoint(Data&, Data&, bool, Data*) {}

void SignalModel::transformMulti(Data& in, Data& out, bool forward)
{
    const long cha = in.m_cha;
    const long n = in.getLen(Data::DIM_CHA);
    for (long c = 0; c < n; ++c) {
        in.setCha(c);
        if (m_coilProfiles != nullptr)
            m_coilProfiles->setCha(c);
        if (forward)
            transformForward(in, out, nullptr);
        else
            transformAdjoint(in, out, nullptr);
    }
    // Profiles return to channel 0 and in to its entry channel; out's cursor is never moved, so
    // each channel's result overwrites the previous one.
    if (m_coilProfiles != nullptr)
        m_coilProfiles->setCha(0);
    in.setCha(cha);
}

void SignalModel::setCoilProfiles(Data* profiles) { m_coilProfiles = profiles; }

int SignalModel::bufferSets() const
{
    return 0;
}

bool SignalModel::transformsFrames() const { return false; }

bool SignalModel::transformForwardFrame(const std::complex<float>*, Data&, long, Data*) { return false; }

bool SignalModel::transformAdjointFrame(Data&, std::complex<float>*, long, Data*) { return false; }
