/*
 * Cuts a pen's samples into strokes: Feed first closes a stroke the new sample cannot belong to,
 * then adds a sample with the tip down to the current or a fresh one.
 */
#include "StrokeAssembler.h"

namespace OrvexInkRouter {

void StrokeAssembler::Feed(const pen_sample_t& sample, std::vector<EndedStroke>& ended)
{
    const bool down = sample.S != 0 && sample.proximity != 0;
    const bool eraser = sample.tool == PEN_SAMPLE_TOOL_ERASER;
    if (current_ && (!down || current_->page != sample.page || current_->stroke.eraser != eraser))
        Finish(ended);
    if (!down)
        return;
    if (!current_) {
        current_.emplace();
        current_->page = sample.page;
        current_->stroke.eraser = eraser;
    }
    current_->stroke.samples.push_back(sample);
    if (current_->stroke.samples.size() >= MaxStrokeSamples) {
        // Built before Finish, which moves the current stroke out and empties current_.
        EndedStroke next { current_->page, { { sample }, eraser, {} } };
        Finish(ended);
        current_ = std::move(next);
    }
}

void StrokeAssembler::Finish(std::vector<EndedStroke>& ended)
{
    if (current_) {
        ended.push_back(std::move(*current_));
        current_.reset();
    }
}

} // namespace OrvexInkRouter
