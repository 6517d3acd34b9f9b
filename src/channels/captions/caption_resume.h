#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "channels/captions/caption_jobs.h"

// What a caption run has already done, per session (the same channels and options give the same session),
// so a run cut short sends only what is still pending next time. The two latest sessions are kept.
namespace qv::channels::captions {

struct ResumeChoice
{
    std::vector<std::string> selected_channels;
    bool include_file_name = true;
    bool include_path = true;
    bool dirty_only = false;
    bool media_only = false;
    bool mark_db_correct = false;
};

struct CaptionResumeState
{
    std::string session_key;
    std::vector<TelegramCaptionJob> pending_jobs;
    int total_jobs = 0;
    int done_jobs = 0;
    int skipped_jobs = 0;
    int failed_jobs = 0;
    int db_correct_jobs = 0;
};

/// SHA-256 hex of the choice: bare channels sorted, both include flags, the smartphone device signature,
/// and the dirty-only and media-only flags when set (a dirty-only run must not finish a full run's jobs).
[[nodiscard]] std::string caption_session_key(const std::vector<TelegramCaptionJob>& jobs,
                                              const ResumeChoice& choice);
/// SHA-256 hex of "<bare channel>:<message id>": the same in every session.
[[nodiscard]] std::string caption_job_key(const TelegramCaptionJob& job);

/// Records the session and its jobs in one write and returns the jobs still to do.
[[nodiscard]] Result<CaptionResumeState>
prepare_caption_resume_state(const file_manager::IndexRef& index,
                             const std::vector<TelegramCaptionJob>& jobs,
                             const ResumeChoice& choice);

/// Records a job's outcome (done, failed, pending, skipped; any other word is pending). An empty session
/// key writes nothing.
[[nodiscard]] Result<void> update_caption_job_state(const file_manager::IndexRef& index,
                                                    const std::string& session_key,
                                                    const TelegramCaptionJob& job,
                                                    const std::string& status,
                                                    const std::string& result = {},
                                                    const std::string& error = {});

} // namespace qv::channels::captions
