#include "channels/captions/rewrite_plan.h"

#include "file_manager/index_access.h"

namespace qv::channels::captions {

Result<RewritePlan> plan_channel_rewrite(const file_manager::IndexRef& index, const RewriteChoice& choice)
{
    CandidateOptions candidates;
    candidates.dirty_only = choice.dirty_only;
    candidates.media_only = choice.media_only;
    QV_TRY(auto records, load_caption_candidate_records(index, {choice.channel}, candidates));
    QV_TRY(auto db, file_manager::get_db_connection(index.db_path, 45.0));
    JobOptions job_options;
    job_options.media_only = choice.media_only;
    job_options.self_user_id = choice.self_user_id;
    RewritePlan plan;
    try {
        plan.built = build_caption_jobs(*db, {choice.channel}, records, job_options);
    } catch (const std::exception& e) {
        return Error{ErrorCode::database, e.what()};
    }
    ResumeChoice resume;
    resume.selected_channels = {choice.channel};
    resume.include_path = choice.include_path;
    resume.dirty_only = choice.dirty_only;
    resume.media_only = choice.media_only;
    QV_TRY(plan.resume, prepare_caption_resume_state(index, plan.built.jobs, resume));
    return plan;
}

} // namespace qv::channels::captions
