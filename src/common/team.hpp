// Threads sharing one step of work. A step that can be split in two (the
// forward sort, the phrase substitution) asks its team to run one part beside
// the calling thread; the format's code never starts a thread itself. A null
// team means the calling thread alone.
#pragma once

#include <functional>

namespace quelm {

class StepTeam {
public:
    virtual ~StepTeam() = default;
    // Runs `helper` on a second thread while the calling thread runs `own`,
    // and returns once both are done; an exception from `helper` is rethrown
    // here. False, with neither run, when no second thread can be had. `own`
    // must not throw while the helper waits for it.
    virtual bool share(const std::function<void()>& helper, const std::function<void()>& own) = 0;
};

}  // namespace quelm
