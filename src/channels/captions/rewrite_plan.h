#pragma once

#include <string>

#include "base/result.h"
#include "channels/captions/caption_jobs.h"
#include "channels/captions/caption_resume.h"
#include "file_manager/index_access.h"

// What a caption rewrite of one channel works through, planned the same way wherever it starts (the
// Telegram System page, `qvctl captions rewrite`): the channel's candidate records as jobs, then the resume
// session of that choice, so a stopped run goes on with the jobs it had left.
namespace qv::channels::captions {

struct RewriteChoice
{
    std::string channel; // as the person gave it: bare, -100<id> or -<id>
    bool dirty_only = false;
    bool media_only = false;
    bool include_path = true;
    std::string self_user_id; // the account's own id when the channel is Saved Messages
};

struct RewritePlan
{
    CaptionBuildResult built;
    CaptionResumeState resume;
};

/// Builds the jobs and prepares (or takes up again) the resume session. Blocking: a pool thread.
[[nodiscard]] Result<RewritePlan> plan_channel_rewrite(const file_manager::IndexRef& index,
                                                       const RewriteChoice& choice);

} // namespace qv::channels::captions
