/*
 * Describes the qvctl command line as data, in two forms kept side by side: a help text for people
 * and a grammar of groups, commands, flags and options. A small builder turns each group and
 * command pair into a spec, and the grammar gathers the specs into one table that is made on first
 * use and shared from then on. The help text is a separate constant; neither form is generated
 * from the other. A new command or option therefore needs an entry in the table and its own
 * wording in the text, or the two drift apart without a compile error.
 */
#include "qvctl/command_table.h"

namespace qv::qvctl {

namespace {

// Builds one table row from the two parts that differ in kind: flags stand alone, options take a
// value. In the row for "bot priorities", "reset" is the only flag (--reset), while "aging" is an
// option (--aging N). Both parameters have the same type, so swapping them still compiles and
// changes how the command line reads. Names are written without their leading dashes. The kind
// belongs to the row, not to the word: "save-on-db" is a flag of "channel scan" and an option of
// "upload folder", where the help shows it with a list of extensions.
tools::CommandSpec
command(const char* group, const char* name, std::set<std::string> flags, std::set<std::string> options)
{
    // The braces fill the spec by position, so this order has to follow the declaration of
    // CommandSpec. Every row gets the same kAnyWords and two empty fields, so the table says
    // nothing about how many plain words a command needs or which ones it accepts. The sets arrive
    // by value and are moved here as their last use; a set built from a braced list at the call is
    // handed on without another copy, and a named constant passed in is copied into the parameter
    // first and stays intact.
    return tools::CommandSpec{group, name, {}, tools::kAnyWords, std::move(flags), std::move(options), {}};
}

// The option names of "fm bulk-rename", which can work on a folder or on single items and so has
// "item". The help shows the choice as (--folder ID | --item CH:MID ...), but a set can only list
// both names; it cannot say that one excludes the other. This set and the next are constructed
// during static initialisation, and grammar() copies them on its first call, so that call must not
// come from the initialiser of a static object in another file, which might run earlier.
const std::set<std::string> kRename{"db", "folder", "item", "settings", "keys", "media-db"};
// The option names of "fm media-rename". They are those of the bulk rename without "item", because
// the help offers this command for what lies below a folder only. An option meant for both renames
// has to be added to both sets, since neither is derived from the other.
const std::set<std::string> kMediaRename{"db", "folder", "settings", "keys", "media-db"};

// Adjacent literals join into one string, so a line of output ends only where a \n stands, not
// where a source line ends. Long lines are split over two literals, the first without \n and with
// its trailing space: "the last " followed by "steps\n" prints as "the last steps". Dropping that
// space would glue the words together. Options shared by a group are described once at its end
// instead of on each line: "fm ls" shows no --db here although its row has "db", because a closing
// line says that fm commands take it.
constexpr const char* kUsage =
    "usage: qvctl [--json] GROUP COMMAND ...\n"
    "  bot identity                 the token's id, signature, key and hints (token on standard input)\n"
    "  bot add [--primary]          add the token on standard input to the settings\n"
    "  bot list                     the configured bots (never their tokens)\n"
    "  bot start --session NAME --api-id N --api-hash H [--hold SECONDS]\n"
    "                               start the bot of the token on standard input; prints its @username\n"
    "  bot detect --phone P --channel C [--channel C ...] [--delay-ms N]\n"
    "                               what each configured bot may do there, stored in bot_access.db\n"
    "  bot promote --phone P --channel C [--channel C ...] [--delay-ms N]\n"
    "                               make the configured bots admins (post, edit, delete), in turn\n"
    "  bot ensure-admin --phone P --channel C --bot REF\n"
    "                               one configured bot admin of a known channel; exit 1 if refused\n"
    "  bot matrix --phone P --action check|promote --channel C [--channel C ...] [--delay-ms N]\n"
    "                               every configured bot against the channels; kept as the last report\n"
    "  bot set-primary --phone P --bot REF --channel C [--channel C ...]\n"
    "                               make the bot the channels' primary bot; exit 1 if it lacks a right\n"
    "  bot remove-access --channel C --bot REF\n"
    "                               forget the bot for the channel in the local registry only\n"
    "  bot decorations [--channel C ...]\n"
    "                               the channel table's maps (libraries, bots) as JSON\n"
    "  bot edit INDEX               replace the INDEXth row of bot names by the token on standard input\n"
    "  bot delete INDEX             remove the INDEXth row of bot names, with its bot's session files\n"
    "  bot names --phone P          read every configured bot's name; one line per token: masked token,\n"
    "                               status, name or error\n"
    "  bot autostart on|off         start the end-user bot with the application (settings and plug-in)\n"
    "  bot rules [--bots N] [--channels N] [--parallel N] [--pause-ms N]   the bot/channel batch rules\n"
    "  bot priorities [--reset] [--streaming N] [--upload N] [--caption N] [--delete N] [--download N]\n"
    "                [--aging N] [--scheduler on|off]   the scheduler's priorities: the order and status "
    "lines\n"
    "  account login --phone P --api-id N --api-hash H\n"
    "                               log the user account in: the code, then any password, on standard input\n"
    "  account switch --phone P --api-id N --api-hash H --mode keep|reset [--yes]\n"
    "                               move to another number: a checked local backup, the login (codes, then\n"
    "                               any password, on standard input), then the saved login replaced; reset\n"
    "                               (it needs --yes) archives the databases at the next start\n"
    "  account recover              apply a pending account switch's reset now (Quiverly closed)\n"
    "  channel scan --phone P --channel C [--folder ID] [--accurate] [--no-caption-paths] [--save-on-db]\n"
    "                               the channel's photos and documents into the index below the folder (the\n"
    "                               root by default): the completion text on standard output, the last "
    "steps\n"
    "                               on standard error; exit 1 after a failure or a stop (SIGINT)\n"
    "  channel thumbs --phone P [--force] [--root ID]... [--limit N] [--cursor N] [--size N] [--quality N]\n"
    "                               one batch of missing thumbnails into the image cache: the result record\n"
    "                               (exit 1 when its status is not done)\n"
    "  channel delete-trash --phone P --channel C   delete the channel's trashed files from Telegram with\n"
    "                               the account (batches of 20, paced), each row after Telegram confirmed;\n"
    "                               prints {status, total, deleted, failed, already_missing, errors}\n"
    "  channel backup --phone P --src C --dst C [--start-from N] [--rate N] [--folder ID]\n"
    "                               copy a whole channel into another by reference, over the backup bots "
    "and\n"
    "                               the account, from message N (resumed where the last run stopped); "
    "--rate\n"
    "                               messages a minute (1 to 300, default 60); --folder ID registers the "
    "copies\n"
    "                               in the index below it; prints {copied, gone, registered, errors, "
    "failed}\n"
    "  channel copy --phone P --jobs FILE (--to-channel C | --to JSON) [--register PATH]\n"
    "                               send the jobs of FILE (the lines of fm collect-send --json) by "
    "reference\n"
    "                               to a channel, or to the destinations of --to (an id, a record or a "
    "list);\n"
    "                               --register PATH records the copies below that index path; prints\n"
    "                               {success, message, copied, errors, registered}\n"
    "  channel sync --phone P --channel C   write the index's file names and folders into the channel's\n"
    "                               captions; prints the totals (exit 1 when an edit failed)\n"
    "  channel clean --phone P --channel C  delete the channel's trashed messages from Telegram, one "
    "request\n"
    "                               each (a refused delete keeps its row); prints the totals\n"
    "  captions dirty [--expand]    the captions queued by renames and moves, per channel (--expand: the\n"
    "                               folders' queue counted as their files first)\n"
    "  captions plan --channel C [--dirty-only] [--media-only] [--no-path]   the caption each file of the\n"
    "                               channel would get, one line each (the counts on standard error)\n"
    "  captions rewrite --phone P --channel C [--dirty-only] [--media-only] [--no-bots] [--no-path]\n"
    "                               rewrite the channel's captions from the index over its edit bots and "
    "the\n"
    "                               account (resumed after a stop); prints {status, total, changed, "
    "skipped,\n"
    "                               failed, blocked}; exit 1 unless all were written; SIGINT or SIGTERM "
    "stops it\n"
    "  access list [--channel C]    the stored bot rights (of one channel)\n"
    "  botdb init                   create or bring up to date the bot's database (bot_manager.db), moving\n"
    "                               an older install's copy in once; prints its path, modes and schema\n"
    "  botdb schema                 its tables, indexes and triggers, one per line\n"
    "  botdb sql user-search TEXT   the user search condition for TEXT, with its parameters\n"
    "  botdb users show ID [--bot KEY] | search [TEXT] [--page N] [--page-size N] | request ID --bot KEY\n"
    "                [--first F] [--last L] [--username U] [--text T] | access ID --bot KEY --status N\n"
    "                --banned N [--role N] | role ID ROLE [--no-approve] | ban ID on|off | premium ID\n"
    "                (--until TEXT | --lifetime) | admins [--min-role N] | reset [--keep ID] |\n"
    "                decide ID approve|reject|delete|role N|premium CODE [--as ADMIN]\n"
    "                               the bot's users and their per-bot access\n"
    "  botdb registry [--no-sync]   the bots known by key (synchronised from the configuration first)\n"
    "  botdb snapshot DEST [--no-users]   the bots, their access, commands and users (never a token) into\n"
    "                               the bot_mgmt_* tables of the SQLite file DEST, made afresh\n"
    "  botdb pay products [--all] | product-set CODE [--label L] [--kind K] [--days N] [--lifetime]\n"
    "                [--stars N] [--enabled] [--sort N] [--original-stars N] [--offer TEXT] |\n"
    "                product-delete CODE | invoice --user ID --product CODE --payload P --stars N\n"
    "                [--first F] [--last L] [--username U] | complete PAYLOAD --charge ID --amount N\n"
    "                [--provider ID] [--raw JSON] | events [--now ISO] | expire ID | notice ID KIND |\n"
    "                summary | wallet ID\n"
    "                               Premium for Stars: plans, invoices, the completion (applied once;\n"
    "                               --json: {activated, payment, label}), expiry events and wallets\n"
    "  botdb notify add KIND TITLE MESSAGE [--ref R] | list [--limit N] | count [--kind K] |\n"
    "                read (--ids I,J | --ref KIND REF | --kind KIND)\n"
    "                               the administrators' notices (read prints what stays unread)\n"
    "  botdb ticket open USER TEXT [--bot KEY] | message ID SENDER [--at ISO] | read ID | close ID |\n"
    "                show ID        the help tickets' activity\n"
    "  botdb tree ls [--parent ID] | all | add FOLDER --name N [--alias A] [--type T] [--parent P] |\n"
    "                rm FOLDER | mkvirt NAME [--parent P] | rename ID NAME | mv ID[,ID...] [--to P] |\n"
    "                delete ID | impact ID[,ID...] | alias ID A | preset ID [--alias A] [--type T] |\n"
    "                context FOLDER\n"
    "                               the folders the bot offers: monitored folders under virtual ones\n"
    "  botdb browse FOLDER [--offset N] [--limit N]   one page of an index folder as the bot lists it:\n"
    "                               folders first, then files, a multi-part file counted once\n"
    "  botdb contents FOLDER        the folder's subfolders and logical files\n"
    "  botdb parts QVMULTI          the physical parts of a multi-part file\n"
    "  botdb search ROOT TEXT [--limit N]   the bot's content search below a monitored root: the folders\n"
    "                               of films and series, best first\n"
    "  botdb files FOLDER TEXT      the files below the folder whose names hold TEXT\n"
    "  botdb catalog snapshot FOLDER | record get ROOT | record list | record set ROOT [--name N]\n"
    "                [--signature S] [--url U] [--items N] [--pages N] [--mode M] [--status S]\n"
    "                [--error E] [--generated ISO] [--checked ISO] [--retry ISO]\n"
    "                               a root's catalogue snapshot and the stored catalogue records\n"
    "  botdb refs remember JSON | resolve TOKEN | delivery TOKEN | prune [--days N]\n"
    "                               the content references behind the bot's buttons\n"
    "  botdb alias remember CHANNEL:MESSAGE[,...] | resolve N   the app's numeric source aliases\n"
    "  botdb fav set USER TOKEN on|off | list USER [--category C] [--offset N] [--limit N] |\n"
    "            counts USER | remove USER ID   a user's favourites\n"
    "  botdb watch record USER TOKEN | descriptor USER JSON [--source S] [--at ISO] |\n"
    "              list USER [--offset N] [--limit N]\n"
    "                               a user's continue-watching history\n"
    "  botdb recent USER on|off     whether /start shows the user's recent history\n"
    "  botdb describe file MESSAGE CHANNEL [--folder F] [--plain] | folder ID | item ID\n"
    "                               the content descriptor the bot stores for a file, folder or item\n"
    "  botdb stats download USER KEY NAME [--folder F] [--path P] [--count N] | file USER MESSAGE\n"
    "              CHANNEL [--count N] | item USER ITEM TITLE LIBRARY LIBNAME | stream USER [--name N]\n"
    "              [--username U] | count USER [--date D] | summary | titles | files | users |\n"
    "              stream-users | folders [--limit N] [--search T] | reset | compact | day\n"
    "                               download and stream statistics (file also counts the day, as a delivery\n"
    "                               does); day is the daily counter's UTC day\n"
    "  botdb log action ACTOR|- USER TEXT | interaction USER ACTION TARGET [--folder F]\n"
    "                               the audit log and the old interaction entry point\n"
    "  mainbot config               the end-user bot's configuration as it reads it (the token masked)\n"
    "  mainbot queue --to ID[,ID...] --text T [--count N] [--markdown] [--delivery] [--session NAME]\n"
    "                               N signed texts to each chat through the anti-flood queue, a JSON\n"
    "                               line per finished call\n"
    "  mainbot rich --to ID --html H [--button LABEL=DATA ...]   one rich card through the Bot API\n"
    "  mainbot draft --to ID --text T   one message draft through the Bot API\n"
    "  mainbot run                  runs the bot as the application does: one JSON line per state; stdin\n"
    "                               commands send ID TEXT | status | premium-events | stop (SIGTERM\n"
    "                               stops too); premium-events runs one pass of the Premium reminders\n"
    "  mainbot quota USER           the user's daily download quota: day, used, limit, remaining, applies\n"
    "  mainbot telegraph store      the Telegraph store of the bot's config.json: path, marks, modes\n"
    "  mainbot telegraph tokens FOLDER... | file-tokens MESSAGE:CHANNEL... | resolve-folder TOKEN |\n"
    "                resolve-file TOKEN   the catalogue deep-link tokens, stable across processes\n"
    "  mainbot telegraph lease acquire|renew ROOT OWNER [--ttl S] | lease release ROOT OWNER\n"
    "                               a catalogue root's generation lease; a refusal exits 1\n"
    "  mainbot telegraph pacing     the shared pacing row (blocked_until, api_interval) and now\n"
    "  mainbot telegraph account    ensure the Telegraph account (QUIVERLY_TELEGRAPH_API_URL), masked\n"
    "  mainbot telegraph page publish KEY --title T --content FILE.json [--root R] | page show KEY\n"
    "                [--root R]     publish one page (no request when unchanged), or its checkpoint\n"
    "  mainbot tmdb parse NAME | folder NAME [--type movie|series] [--threshold N] | season SERIES SEASON\n"
    "                               the bot's TMDB card of a folder name (QUIVERLY_TMDB_API_URL), or null\n"
    "  mainbot tmdb poster REF | cache   a poster's 320x480 copy in the bot's poster cache; the sizes\n"
    "  mainbot package tree FOLDER | estimate FOLDER [--max N] | key FOLDER [--bot-username U]\n"
    "                [--bot-name N]  an app package's tree, its size estimate and its cache key\n"
    "  mainbot package metadata FOLDER | file-metadata FOLDER MESSAGE CHANNEL [--name N] |\n"
    "                has-metadata FOLDER   the media metadata a package carries\n"
    "  mainbot package name SEED | write-doc JSON SEED | index [--key K] | index-store KEY PATH\n"
    "                               package file names, base packages and the package cache index\n"
    "  mainbot package build FOLDER [--bot-username U] [--bot-name N] [--allow-missing] |\n"
    "                build-file FOLDER MESSAGE CHANNEL [--name N]   build a base package, print its info\n"
    "  mainbot package personalize PATH USER [--ttl S] | verify PATH | cleanup INFO_JSON | copies\n"
    "                               a user's signed copy, its tokens checked, removed, the copies folder\n"
    "  mainbot catalog ensure ROOT [--force] | inspect FOLDER | all [--force] | recover [--limit N]\n"
    "                               the monitored roots' Telegraph catalogues (--bot USERNAME for links)\n"
    "  mainbot catalog records | resolve-folder TOKEN | resolve-file TOKEN | layout ROOT\n"
    "  mainbot help-scope [--no-sync]   every registered bot (the registry refreshed first unless\n"
    "                               --no-sync) with its label and whether it offers /help\n"
    "  mainbot stars balance | transactions [--offset N] [--limit N] | profile CHAT   the bot's Stars\n"
    "                               and a payer's profile through the Bot API\n"
    "  mainbot stars payload USER CODE | verify PAYLOAD | price CODE   a signed invoice payload (verify\n"
    "                               exits 1 for an invalid one), a plan's price and its two labels\n"
    "  lease acquire --bot-sig S --plugin P --operation O [--channel C] [--permission X] [--ttl N]\n"
    "                [--hold-ms N]  take a lease, hold it (renewed while held), release it \"done\";\n"
    "                               prints lease_id, acquired_ms and held_until_ms (wall-clock ms); a\n"
    "                               refusal exits 3, a release after the lease expired exits 1\n"
    "  lease recover [--plugin P] [--operation O] [--channel C]\n"
    "                               close the matching leases (all: no scope) of processes that are gone\n"
    "  scheduler snapshot           the runtime snapshot (states, leases, cooldowns, floods, plan)\n"
    "  scheduler cleanup            expire, prune, and free the leases of processes that are gone\n"
    "  scheduler config [--set JSON]  the effective configuration; --set merges a partial one\n"
    "  fm init                      create or complete database.db with its listing and search indexes\n"
    "  fm info (--message M --channel C | --folder ID)   the information dialog's fields of a file, a\n"
    "                               multi-part set (--channel qvmulti) or a folder\n"
    "  fm ls [--folder ID] [--folders [--direct]] [--sort K] [--desc] [--limit N] [--cursor T] [--all]\n"
    "                               a keyset page of a folder's files (or folders, with the files and "
    "bytes\n"
    "                               of each subtree counted from the rows, or its own with --direct);\n"
    "                               --all follows the cursors\n"
    "  fm search QUERY [--folder ID] [--limit N]   folders and files by a part of their name\n"
    "  fm search QUERY --page [--folder ID] [--limit N]\n"
    "                               the File Manager page's search: its rows, then a {\"meta\": ...} line;\n"
    "                               exit 1 when the search failed\n"
    "  fm fts status|ensure         the full-text name index: ready, version and triggers; ensure builds it\n"
    "  fm path [--folder ID]        the folder's path and breadcrumbs\n"
    "  fm stats [--folder ID]       folders, files and bytes below the folder (the root by default)\n"
    "  fm counters check            exit 1 when a stored counter differs from a whole recount\n"
    "  fm counters rebuild [--from ID]   recount a folder's active subtree (the root by default), then its\n"
    "                               ancestors\n"
    "  fm counters repair --around ID [ID...]   exact recount of the folders' subtrees and ancestors\n"
    "  fm mkdir [--parent ID] NAME  the id of the active folder NAME (made when missing)\n"
    "  fm rename-folder --folder ID NAME   rename an active folder\n"
    "  fm rename-file --message M [--channel C] NAME   rename an active file (qvmulti:<token>: its set)\n"
    "  fm rm (--folder ID [ID...] | --message M --channel C)   move folders or a file to the trash\n"
    "  fm mv (--folder ID | --message M [--channel C]) --to ID [--strategy S]   move a folder or a file;\n"
    "        S: error, rename, merge (folders; default error)\n"
    "           or allow, skip, rename, error (files; default allow)\n"
    "  fm merge --from ID --into ID [--series-rename]   merge a folder's content into another folder;\n"
    "                               --series-rename gives its episodes the target's series name\n"
    "  fm layout (preview | apply) --folder ID [--type show|movie] [--preset classic|deep] [--keys K...]\n"
    "                               the media-server layout of a folder's files (one line per action with\n"
    "                               its kind); apply applies the keys given (all without --keys)\n"
    "  fm empty-folders [--folder ID] [--delete]   the top-most folders holding no file; --delete\n"
    "                               trashes them\n"
    "  fm dupes --folder ID [--no-subfolders]   duplicates to delete (\"duplicate\") and other contents of\n"
    "                               one name (\"same_name\"), one line each\n"
    "  fm sort-ext --folder ID   move the folder's files into one subfolder per extension (MKV, PDF, ...)\n"
    "  fm integrity --folder ID [--no-subfolders]   broken part sets, orphan parts and index rows that\n"
    "                               share one message (--json: the whole report)\n"
    "  fm integrity cleanup [--rowids N...] [--orphans CH:MID...]   delete the index-only copies (a message\n"
    "                               keeps one active row) and trash the orphan parts\n"
    "  fm restore-tree --folder ID [--phone P]  move the folder's files into the subfolders their caption\n"
    "                               paths name (with --phone also the path sidecars, read by the account)\n"
    "  fm paste --to ID [--strategy error|skip|rename|merge] (--folder ID | --item CHANNEL:MESSAGE)...\n"
    "                               cut and paste into a folder: folders carry what lies below them, a\n"
    "                               multi-part group (qvmulti:qvmulti:<token>) moves whole; prints the\n"
    "                               result record (exit 1 when its status is failed)\n"
    "  fm restore (--folder ID | --item CHANNEL:MESSAGE)...   bring trashed files and folder trees back;\n"
    "                               prints how many became active (exit 1 when none was in the trash)\n"
    "  fm delete-db (--folder ID | --item CHANNEL:MESSAGE)...   forget files and folder trees in the index\n"
    "                               only (their messages stay); prints {ok, deleted_files, deleted_folders, "
    "error}\n"
    "  fm delete-permanent --phone P (--folder ID | --item CHANNEL:MESSAGE)...   trash the selection, "
    "delete\n"
    "                               its messages (files trashed inside the folders too) with the account,\n"
    "                               then remove the folders; prints the counts and the finish text\n"
    "  fm collect-send (--folder ID | --item CHANNEL:MESSAGE)... [--base PATH] [--path-lines] "
    "[--origin-lines]\n"
    "                               the files a send would copy, with the caption each copy carries (a "
    "Path:\n"
    "                               line below --base with --path-lines, the origin with --origin-lines);\n"
    "                               --json: one job per line, as channel copy --jobs reads them\n"
    "  download get --phone P --channel C --message M --out PATH [--bots N] [--no-main] [--pause-at PCT]\n"
    "                               download a stored file (a multi-part group too) with the account and\n"
    "                               up to N bots (0: none), resuming from the blocks on disk; --pause-at\n"
    "                               stops at that percentage and exits 4 with the resume state kept\n"
    "  download queue add --message M --channel C --dest PATH [--bots N] [--priority N]   queue a download\n"
    "                               in download_queue.db; prints its id\n"
    "  download queue list [--all] [--limit N]   the unfinished jobs (--all: every job), one line each\n"
    "  download queue run --phone P  run the queue until no job is queued or running, one line per job "
    "ended\n"
    "  download queue retry ID [--keep-partial] | reconcile | clear   requeue a job (never a done one),\n"
    "                               repair error jobs whose file is complete, remove finished jobs\n"
    "  fm trash mark CH:MID [CH:MID...]   move the files to the trash; fm trash empty: delete the trash\n"
    "  fm media-rename preview|apply [--folder ID] [--settings JSON] [--keys K[,K...]]   plan, or write,\n"
    "                               names and folders of the films and episodes below the folder\n"
    "  fm media-rename presets [save NAME --settings JSON] [--media-db PATH]   the rename presets (media\n"
    "                               database: default <data root>/quiverly_media.db)\n"
    "  fm bulk-rename preview|apply (--folder ID | --item CH:MID ...) --settings JSON [--keys K[,K...]]\n"
    "                               one rule over the folder's files (name order) or the items; apply\n"
    "                               writes the actions of the keys (all when none is given); a run is\n"
    "                               journalled in the media database ([--media-db PATH]), and the same\n"
    "                               rename run again finishes it with the names it planned\n"
    "  fm bulk-rename presets [save NAME --settings JSON | delete NAME] [--media-db PATH]   its presets\n"
    "  settings autostart on|off [--exe PATH]   start Quiverly at login (an XDG autostart entry for PATH,\n"
    "                               by default the quiverly beside qvctl) or stop; exit 1 on failure\n"
    "  settings security [--encryption on|off] [--key -]   the identifier encryption switch and its Fernet\n"
    "                               key (from standard input); refused, exit 1 and nothing saved, for a\n"
    "                               malformed key or, while identifiers are stored encrypted, a new key or\n"
    "                               the switch off\n"
    "  backup categories            the backup categories (id, label; sensitive ones need --encrypt)\n"
    "  backup create [--out DIR] [--categories a,b] [--encrypt]\n"
    "                               archive the data root; prints the file written (the key on standard\n"
    "                               input with --encrypt; a plain archive holds no credential or session)\n"
    "  backup list [--dir D]        the archives of the backup folder (BACKUP_DIR), newest first\n"
    "  backup prune [--dir D] [--keep N]   keep the newest N (BACKUP_RETENTION) of Quiverly's own archives\n"
    "                               there and delete the others; other files are never touched\n"
    "  backup inspect ARCHIVE       check an archive without touching anything; exit 1 if damaged or "
    "reduced\n"
    "  backup restore ARCHIVE [--root DIR] [--accept-fewer]\n"
    "                               check, then install an archive (the key of a .enc on standard input);\n"
    "                               refused while Quiverly runs on the root\n"
    "  backup recover [--root DIR]  finish or roll back an interrupted restore\n"
    "  backup drive auth [--credentials F] [--token F] [--timeout S] [--browser]\n"
    "                               authorise Google Drive once: the consent URL on standard error, then\n"
    "                               the wait for the browser (the token saved owner-only)\n"
    "  backup drive list [--limit N]   the Drive backups, newest first (id, name, size, modified time)\n"
    "  backup drive upload FILE     send an archive to the Drive folder (replacing the same name); its id\n"
    "  backup drive download ID --out PATH   fetch an archive (written whole or not at all)\n"
    "  backup drive quota           the Drive storage quota (limit, usage, free) in bytes\n"
    "  botadmin config show         the bot plug-in's configuration: its state and keys, secrets masked\n"
    "  botadmin config load --out FILE   the editor's state {stamp, config} into FILE (owner-only)\n"
    "  botadmin config save --state FILE [--set KEY=JSON]... [--replace-invalid]\n"
    "                               save from that state, merged with what others stored since\n"
    "  botadmin config set KEY JSON one key, every other kept\n"
    "  botadmin commands show       the command table as the editor loads it (system commands first)\n"
    "  botadmin commands add --trigger T [--response R] [--icon I] [--media PATH]\n"
    "                [--button LABEL|TYPE|ARGUMENT|ICON]... [--targets all|media|library|KEY,...]\n"
    "                               add or replace one custom command and save, merged with the file\n"
    "                               (a chosen file is copied into plugin/bot/media first)\n"
    "  botadmin commands rm TRIGGER remove one custom command and save\n"
    "  botadmin commands load --out FILE   the editor's state {stamp, table} into FILE (owner-only)\n"
    "  botadmin commands save [--state FILE --table FILE] [--replace-invalid]\n"
    "                               check and save the table as it stands, or FILE's table as the\n"
    "                               editor of that state would, merged with the file's changes since\n"
    "  botadmin media-path TEXT     the existing file a command's media text names, as the bot resolves it\n"
    "  botadmin catalog-test URL    whether the catalogue base reaches this program over HTTPS\n"
    "  botadmin membership-check --phone P --channels LIST\n"
    "                               make the bot of config.json an admin of each channel (comma list)\n"
    "                               through the account of P, as a save with required membership does\n"
    "  botadmin users list requests|registered|premium [--scope KEY] [--search T]\n"
    "                               [--filter KEY] [--view KEY] [--page N]   a page, the window's texts\n"
    "  botadmin users approve|reject|delete-request|ban|unban|remove|normal ID [--scope KEY]\n"
    "                               [--seen STATUS,BANNED,ROLE] [--no-deliver]   a decision and its message\n"
    "  botadmin users role ID ROLE [--scope KEY] [--months N|--lifetime|--until YYYY-MM-DD] [--seen S,B,R]\n"
    "  botadmin users reset --yes   every user deleted but the primary admin\n"
    "  botadmin stats [--scope KEY] the users page's counters and side texts\n"
    "  botadmin cash summary        the Stars cash register: each plan with the page's texts, the payments\n"
    "  botadmin cash plan-set CODE [--label L] [--days N] [--lifetime] [--stars N] [--original-stars N]\n"
    "                 [--offer T] [--order N] [--enabled]   a plan by the plan editor's rules\n"
    "  botadmin cash plan-delete CODE   delete a plan (only hidden when payments name it)\n"
    "  botadmin cash rate VALUE     the euro value of one Star\n"
    "  botadmin outbox [--batch ID] the messages owed to users and how each went\n"
    "  botadmin stars refresh       the Stars panel's live balance, and Telegram's ledger against the bot's\n"
    "  botadmin broadcast start --roles 1,2 --text T [--scope KEY]   one text to the approved users of "
    "roles\n"
    "  botadmin broadcast resume|list|show ID|cancel ID   the broadcast left, the batches, one, its cancel\n"
    "  botadmin write ID TEXT       one message to a user; exits 1 with the reason it did not arrive\n"
    "  tvadmin init                 the TV app's administration tables and default settings in the index\n"
    "  tvadmin settings [set KEY VALUE]   its settings, or one of them set\n"
    "  tvadmin comparison           each user's channels, open invites and backups, with the sync labels\n"
    "  tvadmin permissions          every channel permission with its user and channel\n"
    "  tvadmin users                every user with bans, backups and granted channels\n"
    "  tvadmin invites [--limit N]  the newest invites (500)\n"
    "  tvadmin backups [--limit N]  the newest backups (500)\n"
    "  tvadmin logs [--limit N]     the newest log rows (300)\n"
    "  tvadmin channels [detect]    the library channels; detect counts them from the index first\n"
    "  tvadmin user upsert [--uuid U] [--telegram-id ID] [--username N] [--display D]   prints the UUID\n"
    "  tvadmin permission set UUID CHANNEL allowed|invited|joined|revoked [--link L]\n"
    "  tvadmin ban UUID [--reason R] [--lift]   ban a user, or lift the ban\n"
    "  tvadmin register-backup CHANNEL MESSAGE NAME [--size N] [--caption C] [--created T]\n"
    "  tvadmin scan-result CHANNEL ID...   the message ids a scan saw: backups missing and duplicated\n"
    "  tvadmin titles --phone P     the library channels' titles from Telegram, through the account\n"
    "  tvadmin resolve-user NICK --phone P   a Telegram user by nick, recorded\n"
    "  tvadmin scan-backups --phone P --channel C [--limit N]   register the backups among the newest N\n"
    "  tvadmin sync-members --phone P --channel C   the channel's participants as users who joined it\n"
    "  tvadmin invite --phone P --user NICK --channel C... [--label C=TEXT]   one private message of links\n"
    "  tvadmin sync-real --phone P  every channel's members and the message channels' backups\n"
    "  tvadmin revoke-invite INVITE_UUID [--phone P]   the link on Telegram too when the account is given\n"
    "  tvadmin cleanup --keep N [--phone P]   delete backups over N per user (without the account: none)\n"
    "  tvadmin resend-invite INVITE_UUID --phone P   the invite's link sent again to its user in private\n"
    "  tvadmin remove-from-channel USER_UUID CHANNEL [--phone P]   banned there, the permission revoked\n"
    "  tvadmin commands take --db PATH (the index; default: the settings' DB_NAME)\n"
    "  libbots sync                 mirror the configured library-bot tokens into the media database\n"
    "  libbots list [--configured]  the library bots (never their tokens), with their enabled links\n"
    "  libbots show KEY             one bot's row\n"
    "  libbots assign LIB KEY [--additional]   make the bot the library's responsible bot, or one more bot\n"
    "  libbots unassign LIB KEY     remove the bot from the library\n"
    "  libbots links [LIB]          the enabled library/bot links\n"
    "  libbots status KEY STATE [--error E]   the bot's state\n"
    "  libbots channel-status LIB KEY STATE [--error E]   the link's channel check\n"
    "  libbots refresh-names [--timeout S]   the bots' usernames through the Bot API's getMe\n"
    "  libbots public-refs          copy the responsible bots' usernames onto libraries, items and parts\n"
    "  libbots resolve TEXT [--bot KEY]   the media item a request names, or nothing\n"
    "  libbots sources TEXT         the channel:message pairs of a qvsrc/qvsrcs reference\n"
    "  libbots package ITEM         the item's delivery package: item, parts in order, bot\n"
    "  libbots first LIB [--multipart]   the library's newest deliverable item\n"
    "  libbots channels [--limit N] the channels holding catalogue files, by item count\n"
    "  libbots library-channels LIB   the library's channels, in first-seen order\n"
    "  libbots libraries-of CHANNEL   the enabled libraries using the channel\n"
    "  libbots access USER LIB CHANNEL... [--role N] [--bot-fallback]   {allowed, reason} for a Telegram "
    "user\n"
    "  libbots run                  run the library bots as the application does: JSON state lines; stdin\n"
    "                               takes send BOT_KEY USER ITEM, status and stop\n"
    "  libbots check-admin LIB KEY [--timeout S]   repair the bot's admin rights in the library's channels\n"
    "                               through the stored account: {ok, message, details}\n"
    "  libbots autostart [on|off]   the library bots' autostart flag, or set it\n"
    "  libbots commands take --media-db PATH and --db PATH (the index)\n"
    "  webdav password [--clear]   set the WebDAV share's password from standard input (a new salt and\n"
    "                               its PBKDF2 hash in config.json); --clear removes it\n"
    "  webdav tree [PATH]           the share's listing of PATH (the top level by default; written as in "
    "the\n"
    "                               share's addresses, percent-encoded) as clients see it: kind, size, "
    "date,\n"
    "                               ETag and name\n"
    "  server settings [set [--address A] [--port N] [--bind B] [--bind-port N] [--threshold N]]\n"
    "                               the device's server addresses; set saves them as the Server page does\n"
    "                               (the public base composed from address and port)\n"
    "  server url ADDRESS PORT      the public stream base URL of an address and a port\n"
    "  server test [--base URL]     stream the first 64 KiB of an indexed video through the public URL\n"
    "  strm list                    the STRM mirrors of the Gestione STRM page, numbered: folder -> "
    "directory\n"
    "  strm add --folder ID --dest DIR   mirror the index folder into the local directory\n"
    "  strm rm N                    forget mirror N (as strm list numbers it); its files stay\n"
    "  strm analyze [N]             mirror N's state against the index (none: every mirror): status and "
    "counts\n"
    "  strm sync [N]                write, update and prune mirror N's STRM files (none: every mirror); "
    "progress\n"
    "                               on standard error, every counter at the end; exit 1 after a failure or "
    "a\n"
    "                               stop (SIGINT, SIGTERM)\n"
    "  strm commands take --db PATH (the index; default: the settings' DB_NAME)\n"
    "  blacklist list               the bans of the stream routes\n"
    "  blacklist clear-expired      delete the bans that have ended\n"
    "  blacklist add IP AGENT (--minutes N | --permanent)   ban one address with one exact User-Agent\n"
    "  blacklist delete ID          lift one ban\n"
    "  exports rclone setup         write our rclone remote for the share (the share's password on standard\n"
    "                               input, checked against the stored verifier; a wrong one writes nothing)\n"
    "  exports rclone start|stop    mount the share with rclone at WEBDAV_RCLONE_MOUNTPOINT, or unmount it;\n"
    "                               exit 1 when that did not succeed\n"
    "  exports rclone status        \"mounted <point>\" or \"not mounted\"\n"
    "  exports fuse start|stop      mount the drive read-only with FUSE at FUSE_MOUNTPOINT (this executable\n"
    "                               runs the mount process), or unmount it; exit 1 when that did not "
    "succeed\n"
    "                               (a busy mount stays: \"Mount FUSE occupato: ...\")\n"
    "  exports fuse status          \"<state> <pid or -> <mount point>\" of the mount's status file\n"
    "  fm commands take --db PATH (default the index the settings name, DB_NAME); an unknown folder id exits "
    "2.\n"
    "  media init                   create or bring up to date quiverly_media.db; prints its version, "
    "tables,\n"
    "                               settings, profiles and journal mode\n"
    "  media settings list | get KEY | set KEY VALUE   the media library's settings; the credentials\n"
    "                               (tmdb_api_key, tidal_client_id, tidal_client_secret) only as <set> or\n"
    "                               <empty>, and set from standard input only (VALUE -)\n"
    "  media profiles               the scraper profiles\n"
    "  media tmdb search TITLE [--year Y] [--type movie|tv] [--limit N]   TMDB's results, best first\n"
    "  media tmdb identify TITLE [--year Y] [--type movie|series|tv] [--min-score N]   the details of the\n"
    "                               best match (a bracketed year in the title counts as the year)\n"
    "  media tmdb details ID [--type movie|tv] | media tmdb season ID N   a film's, series' or season's "
    "details\n"
    "                               (tmdb commands use the media settings' tmdb_api_key, metadata_language "
    "and\n"
    "                               metadata_country; QUIVERLY_TMDB_API_URL and QUIVERLY_TMDB_IMAGE_URL "
    "name\n"
    "                               the service; {} when nothing matches; exit 1 when TMDB cannot be "
    "reached,\n"
    "                               refuses the key or answers badly)\n"
    "  media nfo FILE [--folder DIR]   the NFO file beside FILE (FILE.nfo, else movie.nfo, tvshow.nfo in "
    "DIR)\n"
    "  media local-images DIR       the poster, backdrop, thumb, logo and banner files in DIR\n"
    "  media tidal album ID [--country CC] | media tidal test   a TIDAL album record (cached in the media\n"
    "                               database's music cache, misses too) or a token check, with the media\n"
    "                               settings' tidal_client_id, tidal_client_secret, tidal_country_code and\n"
    "                               music_tidal_request_interval_ms; QUIVERLY_TIDAL_AUTH_URL, _API_URL,\n"
    "                               _IMAGE_URL and _WEB_URL name the service; {} when there is no album;\n"
    "                               exit 1 when TIDAL cannot be reached, refuses the credentials or fails\n"
    "  media genres --album A [--artist R] [--year Y] | media genres --artist R   at most five genres from\n"
    "                               iTunes, else MusicBrainz, else the artist (QUIVERLY_ITUNES_URL,\n"
    "                               QUIVERLY_MUSICBRAINZ_URL); {} when none; exit 1 when they cannot be "
    "asked\n"
    "  media tags FILE              the tags and stream properties of a local audio file ({} when not "
    "audio)\n"
    "  media align --library ID [--allow-empty-index] [--db PATH]   align the library's catalogue with the\n"
    "                               index and record it in the sync log; an index without any file of a\n"
    "                               catalogued library changes nothing and exits 1 unless allowed\n"
    "  media preview --library ID [--db PATH]   what an alignment would change (writes nothing)\n"
    "  media sync-log [--library ID] [--operation OP] [--limit N] [--summary]   the sync log, newest first\n"
    "  media tasks counts --type T [--library ID] | manual [--library ID]   the task queue\n"
    "  media repair-multipart [--library ID] [--db PATH]   rebuild multi-part items from the index\n"
    "  media scan --library ID [--mode deep|classic|metadata] [--refresh] [--stop-after N] [--db PATH]\n"
    "                               scan a library into the catalogue (a music library into artists,\n"
    "                               albums and tracks: stats.music); progress on standard error, the end\n"
    "                               as {ok, message, stats}; exit 1 unless ok; SIGINT or SIGTERM, or\n"
    "                               --stop-after N files (rows), cancels it\n"
    "  media scrape --library ID [--batch N]   look up the library's queued titles on TMDB; progress on\n"
    "                               standard error, the end as {ok, message, processed, matched, unmatched,\n"
    "                               failed}; exit 1 unless ok; SIGINT or SIGTERM cancels it\n"
    "  media item ID                one catalogue item with its metadata and images\n"
    "  media parse NAME --type T [--folders A/B/...] [--classic] | --clean TEXT | --album FOLDER | --track "
    "FILE\n"
    "                               what the name parser reads from a file name (below its folders; "
    "--classic:\n"
    "                               the name and its last folder alone), a cleaned title, a music album "
    "folder\n"
    "                               or a track file name: one JSON record\n"
    "  media library add --name N --type movie|series|music|photos --folder ID [--root-path P] [--profile "
    "N]\n"
    "                    [--no-posters] [--no-backdrops] [--no-season-images] [--no-episode-images]\n"
    "                    [--download-images] [--db PATH]   a library over an index folder; prints its id\n"
    "  media library list | show ID | hide ID | unhide ID | remove ID | clear ID   the libraries; clear\n"
    "                               empties a library's catalogue and keeps the library\n"
    "  media folder-path ID [--db PATH]   the readable path of an index folder\n"
    "  media items [--library ID] [--limit N] [--offset N]   the catalogue items, one line each\n"
    "  media inspect [--library ID] [--status S] [--media M] [--limit N] | --stats   the inspector's rows\n"
    "                               (filters: all by default) or its counts\n"
    "  media inspector catalog [--library ID] [--q TEXT] [--type T] [--metadata F] [--file F]\n"
    "                    [--missing-tmdb] [--year-from Y] [--year-to Y] [--order O] [--limit N]\n"
    "                    [--offset N]   one page of the library inspector's catalogue, {\"rows\": [...]}\n"
    "                               (order recent, 72 rows)\n"
    "  media inspector stats [--library ID] | series --library ID --key KEY\n"
    "                    | season --library ID --key KEY --season N | episode ITEM\n"
    "                    | playable ITEM [--db PATH]\n"
    "                               its statistics, a series' or season's overview, an episode's context,\n"
    "                               the file an item plays\n"
    "  media music artists|albums|tracks|search [--library ID] [--q TEXT] [--genre G] [--year Y]\n"
    "                    [--order O] [--limit N] [--offset N] | album ID | upsert --library ID   the music\n"
    "                               catalogue; upsert puts {\"album\", \"tracks\"} of standard input in "
    "place\n"
    "  media caption enqueue --library ID --type tmdb|skip   one task per message and caption line\n"
    "  media caption run --phone P --library ID --type tmdb|skip [--rate N] [--db PATH]   write the queued\n"
    "                               lines into the stored messages' captions, N messages a minute\n"
    "  media covers sync --phone P --library ID [--db PATH]   upload the pending covers beside their media\n"
    "                               through the account's lane; progress on standard error\n"
    "  media skip-intro enqueue --library ID   one job per episode of a series library; prints created N\n"
    "                               updated N total N\n"
    "  media skip-intro snapshot|live|seasons --library ID   the radar's snapshot, live counters or "
    "completed\n"
    "                               seasons as JSON\n"
    "  media skip-intro results --library ID --series-key K --season N   the season's result rows\n"
    "  media skip-intro review --result ID --status approved|rejected [--start S --end E]   review (and\n"
    "                               correct) one result; prints updated true|false, exit 1 when false\n"
    "  media skip-intro promote --library ID --series-key K --season N   doubts that match a stable season\n"
    "                               become detections; prints promoted P remaining R reference_samples S\n"
    "  media skip-intro requeue-deep --library ID [--series-key K] [--season N]   doubts back to the queue\n"
    "                               for a deep analysis; prints requeued N\n"
    "  media skip-intro item ID     the skip range players get for an item (null without one)\n"
    "  media skip-intro run --library ID [--phone P]   one radar run to its end over the stream server of\n"
    "                               the settings; its lines on standard error, then jobs=N detected=N\n"
    "                               low_confidence=N fallback_required=N failed=N pending=N; SIGTERM or\n"
    "                               Ctrl-C stops it safely; exit 0 only when it completed\n"
    "  media skip-intro detect (--item ID | --file PATH) [--force-deep] [--suppress-deep]   one detection\n"
    "                               record as JSON; saves nothing\n"
    "  media db validate FILE       the checks of a media database file: {libraries, items, images, size}\n"
    "  media db encrypt --in F --out F | decrypt F --out F [--key-id ID]   the encrypted backup stream, "
    "with\n"
    "                               the backup key (any key of this installation opens it)\n"
    "  media db gzip F --out F | gunzip F --out F   the exact gzip form, validating the database side\n"
    "  media db names [--name TEXT]   every remote and local name (default: media_db_remote_name)\n"
    "  media tv-prepare COPY --variant full|no_music|music_only   the TV-app steps on a copy (never the "
    "live\n"
    "                               file), in order; prints the last statistics\n"
    "  media backup-key show | export --out FILE | import -   the backup key's id and place; an export file\n"
    "                               of mode 0600; a key read from standard input\n"
    "  media snapshot --out F [--tv [--variant full|no_music|music_only]]   a snapshot of the live file: "
    "the\n"
    "                               desktop copy (bot management tables included) or a TV-app copy\n"
    "  media patch PREV CUR --out F --variant V   the incremental patch between two TV-app snapshots\n"
    "                               ({upsert, delete, tables, path}; {\"patch\": null} when nothing "
    "changed)\n"
    "  media preflight --phone P [--force]   the raw MTProto locations of large files, read through the\n"
    "                               account; skipped while the catalogue is unchanged unless forced\n"
    "  media publish --phone P [--channel C]... [--variants LIST] [--no-encrypt] [--no-android]   the\n"
    "                               TV-app snapshots with patches and manifests, then the encrypted backup,\n"
    "                               into each channel (default: default_media_backup_channels); results as\n"
    "                               JSON; an interrupted run is completed first\n"
    "  media publish list           the registry of published snapshot documents, newest first\n"
    "  media restore --phone P [--channel C]... [--message ID] [--accept-fewer]   the newest encrypted "
    "backup\n"
    "                               of the channels, checked whole, in place of the live file after a\n"
    "                               safety copy; a refusal names the message and keeps the live file\n"
    "  media missing scan --library ID [--library ID ...] [--db PATH]   realign the series libraries,\n"
    "                               count the missing episodes and store a snapshot; prints series N\n"
    "                               expected N present N missing N future N open N resolved N rows N\n"
    "                               run ID report PATH\n"
    "  media missing latest [--library ID ...]   the newest snapshot as JSON\n"
    "  media missing mark --key ACCOUNTING_KEY [--restore]   mark (or unmark) the newest snapshot's row\n"
    "                               as added; prints handled N\n"
    "  media missing export --library ID [--library ID ...]   one JSON file per library (and a manifest\n"
    "                               for several) from the newest snapshot; prints one path per line\n"
    "  media folder-dupes find --library ID [...] [--db PATH]   series lying in several folders; prints\n"
    "                               groups N folders N series N report PATH\n"
    "  media folder-dupes list [--library ID ...] [--closed]   the stored groups as JSON\n"
    "  media folder-dupes merge (--group KEY | --folder F --folder F2 ...) --target F --name NAME\n"
    "                               [--db PATH]   merge through the file manager; the result as JSON,\n"
    "                               exit 1 on a refusal\n"
    "  media folder-dupes ignore --group KEY   keep the group out of later lists\n"
    "  media duplicates find [--library ID ...] [--db PATH]   titles of one TMDB id in several libraries;\n"
    "                               prints groups N items N report PATH (--json: the report)\n"
    "  media duplicates delete --item ID [--item ID ...] [--filesystem] [--library-name NAME] [--db PATH]\n"
    "                               remove the copies from the catalogue (and move their folders or files\n"
    "                               to the trash in one batch folder); a progress line per item on\n"
    "                               standard error, the result as JSON; SIGTERM stops after the current\n"
    "                               item; exit 1 unless completed with nothing left\n"
    "  media identify --item ID (--tmdb TMDB_ID | --query TEXT [--year Y]) [--type movie|tv]   attach a\n"
    "                               TMDB title to the item as the inspector's Associa does (a series'\n"
    "                               seasons and episodes included) and complete its manual tasks\n"
    "  media edit --item ID [--title T] [--year Y] [--overview T] [--genres G] [--rating R] [--tmdb ID]\n"
    "                    [--extra JSON] [--poster FILE] [--backdrop FILE]   save a manual correction as\n"
    "                               the inspector's metadata editor does; exit 1 when refused\n"
    "  media commands take --media-db PATH (default <data root>/quiverly_media.db).\n"
    "  upload tunables              the upload tunables as read from the environment\n"
    "  upload folder add --folder DIR --channel C [--channel-name N] [--include EXT,... | --skip EXT,...]\n"
    "                    [--forward C,...] [--no-streamable] [--no-path] [--tmdb-radar] [--tmdb-sanitize]\n"
    "                    [--delete-after] [--no-bots] [--bot-parallel N] [--save-on-db EXT,...] [--db PATH]\n"
    "                               watch a folder for a channel; prints its id\n"
    "  upload folder list | rm ID [--db PATH]   the watched folders, or remove one\n"
    "  upload probe --folder DIR    the source probe: the folder's disk, the system's pressure and the "
    "lanes'\n"
    "                               parallelism it allows\n"
    "  upload walk --folder DIR [--reconcile]   the folders and files a run would visit, in its order\n"
    "  upload send --phone P --channel C [--lane main|bots] [--part-blocks N] [--max-parallel N]\n"
    "              [--forward C]... FILE...   upload files to the channel through the account's own lane\n"
    "                               (split past its limit, resumed after a kill) or the channel's upload "
    "bots;\n"
    "                               one line per message sent; nothing is written to the index\n"
    "  upload bots --channel C      the channel's upload bots with their state and library\n"
    "  upload run --phone P (--id N | --folder DIR --channel C) [--no-bots] [--delete-after]\n"
    "                               mirror a watched folder into its channel to the end, each file once and\n"
    "                               recorded in the index (resumed after a kill); the console on standard\n"
    "                               error, found/uploaded/failed on standard output; SIGINT or SIGTERM "
    "cancels\n"
    "  phone discover --phone P [--db PATH]   register the phones whose backups reached Saved Messages\n"
    "  phone import --phone P [--device ID ...] [--due] [--db PATH]\n"
    "                               import the phones' new backups into the index; SIGINT or SIGTERM\n"
    "                               cancels\n"
    "  phone devices [--db PATH]    the phones as the import knows them\n"
    "  phone set --device ID [--enabled on|off] [--interval S] [--cache on|off] [--db PATH]\n"
    "                               a phone's automatic imports, interval and thumbnail switch\n"
    "  phone thumbs --phone P [--device ID ...] [--db PATH]   the thumbnails of the phones' folders\n"
    "  addressbook scan --phone P --kind user|group   read the account's users (contacts and private chats)\n"
    "                               or groups into the address book; prints rows, selected and the account\n"
    "  addressbook list --kind K --account ID [--selected]   the account's address-book rows (--json: the\n"
    "                               rows `channel copy --to` takes)\n"
    "  addressbook select --kind K --account ID [--peer ID ...]   the recipients offered to the File\n"
    "                               Manager (none: clears); prints the number of ids given\n"
    "Data root: QUIVERLY_DATA_DIR (else QUIVERLY_ROOT), else the per-user data folder; a relative session\n"
    "NAME lies in it.\n"
    "Simulated Telegram: QUIVERLY_TELEGRAM_SIM_DIR, else <data root>/telegram-sim.\n";

} // namespace

// Gives out the constant itself, with no allocation: the pointer stays valid for the whole run and
// the caller must not free it. The text needs no run-time initialisation, so unlike grammar() this
// can be called at any moment, even while static objects are still being constructed.
const char* usage()
{
    return kUsage;
}

// Returns the one shared grammar by reference. The function-local static is built on the first
// call, and the language makes concurrent first calls wait until it is complete, so no caller sees
// a half-filled table. Later calls cost only the check that it exists. The reference stays good
// until static objects are destroyed at exit, and being const it lets callers share the table
// without locking.
const tools::Grammar& grammar()
{
    // A row is known by group and command together, since a name such as "list" occurs in several
    // groups. Further words are not rows: "botdb pay" has one row for products, product-set,
    // invoice and the rest, so its sets are the union of what they use. There "all" belongs to
    // products and "enabled" to product-set, and the table cannot tell that --all makes no sense
    // with product-set. Nor does a row mark an option as required or repeatable. "json" stands
    // outside the rows, matching the help, which puts [--json] before the group.
    static const tools::Grammar kGrammar{
        "qvctl",
        "command group",
        false,
        {"json"},
        {},
        {
            command("account", "login", {}, {"phone", "api-id", "api-hash"}),
            command("account", "switch", {"yes"}, {"phone", "api-id", "api-hash", "mode"}),
            command("account", "recover", {}, {}),
            command("bot", "identity", {}, {}),
            command("bot", "add", {"primary"}, {}),
            command("bot", "list", {}, {}),
            command("bot", "start", {}, {"session", "api-id", "api-hash", "hold"}),
            command("bot", "detect", {}, {"phone", "channel", "delay-ms"}),
            command("bot", "promote", {}, {"phone", "channel", "delay-ms"}),
            command("bot", "ensure-admin", {}, {"phone", "channel", "bot"}),
            command("bot", "matrix", {}, {"phone", "channel", "delay-ms", "action"}),
            command("bot", "set-primary", {}, {"phone", "channel", "bot"}),
            command("bot", "remove-access", {}, {"channel", "bot"}),
            command("bot", "decorations", {}, {"channel"}),
            command("bot", "edit", {}, {}),
            command("bot", "delete", {}, {}),
            command("bot", "names", {}, {"phone"}),
            command("bot", "autostart", {}, {}),
            command("bot", "rules", {}, {"bots", "channels", "parallel", "pause-ms"}),
            command("bot",
                    "priorities",
                    {"reset"},
                    {"streaming", "upload", "caption", "delete", "download", "aging", "scheduler"}),
            command("channel",
                    "scan",
                    {"accurate", "no-caption-paths", "save-on-db"},
                    {"phone", "channel", "folder"}),
            command("channel", "thumbs", {"force"}, {"phone", "root", "limit", "cursor", "size", "quality"}),
            command("channel", "backup", {}, {"phone", "src", "dst", "start-from", "rate", "folder"}),
            command("channel", "copy", {}, {"phone", "jobs", "to-channel", "to", "register"}),
            command("channel", "delete-trash", {}, {"phone", "channel"}),
            command("channel", "sync", {}, {"phone", "channel"}),
            command("channel", "clean", {}, {"phone", "channel"}),
            command("captions", "dirty", {"expand"}, {}),
            command("captions", "plan", {"dirty-only", "media-only", "no-path"}, {"channel"}),
            command("captions",
                    "rewrite",
                    {"dirty-only", "media-only", "no-bots", "no-path"},
                    {"phone", "channel"}),
            command("access", "list", {}, {"channel"}),
            command("botdb", "init", {}, {}),
            command("botdb", "schema", {}, {}),
            command("botdb", "sql", {}, {}),
            command("botdb",
                    "users",
                    {"no-approve", "lifetime"},
                    {"page",
                     "page-size",
                     "bot",
                     "first",
                     "last",
                     "username",
                     "text",
                     "status",
                     "banned",
                     "role",
                     "until",
                     "min-role",
                     "keep",
                     "as"}),
            command("botdb", "registry", {"no-sync"}, {}),
            command("botdb", "snapshot", {"no-users"}, {}),
            command("botdb",
                    "pay",
                    {"all", "lifetime", "enabled"},
                    {"label",
                     "kind",
                     "days",
                     "stars",
                     "sort",
                     "original-stars",
                     "offer",
                     "user",
                     "product",
                     "payload",
                     "first",
                     "last",
                     "username",
                     "charge",
                     "amount",
                     "provider",
                     "raw",
                     "now"}),
            command("botdb", "notify", {}, {"ref", "limit", "kind", "ids"}),
            command("botdb", "ticket", {}, {"bot", "at"}),
            command("botdb", "tree", {}, {"parent", "name", "alias", "type", "to"}),
            command("botdb", "browse", {}, {"offset", "limit"}),
            command("botdb", "contents", {}, {}),
            command("botdb", "parts", {}, {}),
            command("botdb", "search", {}, {"limit"}),
            command("botdb", "files", {}, {}),
            command("botdb",
                    "catalog",
                    {},
                    {"name",
                     "signature",
                     "url",
                     "items",
                     "pages",
                     "mode",
                     "status",
                     "error",
                     "generated",
                     "checked",
                     "retry"}),
            command("botdb", "refs", {}, {"days"}),
            command("botdb", "alias", {}, {}),
            command("botdb", "fav", {}, {"category", "offset", "limit"}),
            command("botdb", "watch", {}, {"source", "at", "offset", "limit"}),
            command("botdb", "recent", {}, {}),
            command("botdb", "describe", {"plain"}, {"folder"}),
            command("botdb",
                    "stats",
                    {},
                    {"name", "username", "folder", "path", "count", "limit", "search", "date"}),
            command("botdb", "log", {}, {"folder"}),
            command("mainbot", "config", {}, {}),
            command("mainbot", "queue", {"markdown", "delivery"}, {"to", "text", "count", "session"}),
            command("mainbot", "rich", {}, {"to", "html", "button"}),
            command("mainbot", "draft", {}, {"to", "text"}),
            command("mainbot", "run", {}, {}),
            command("mainbot", "quota", {}, {}),
            command("mainbot", "telegraph", {}, {"ttl", "title", "content", "root"}),
            command("mainbot", "tmdb", {}, {"type", "threshold"}),
            command("mainbot",
                    "package",
                    {"allow-missing"},
                    {"max", "bot-username", "bot-name", "key", "name", "ttl"}),
            command("mainbot", "catalog", {"force"}, {"bot", "limit"}),
            command("mainbot", "help-scope", {"no-sync"}, {}),
            command("mainbot", "stars", {}, {"offset", "limit"}),
            command(
                "download", "get", {"no-main"}, {"phone", "channel", "message", "out", "bots", "pause-at"}),
            command("download",
                    "queue",
                    {"all", "keep-partial"},
                    {"phone", "channel", "message", "dest", "bots", "priority", "limit"}),
            command("lease",
                    "acquire",
                    {},
                    {"bot-sig", "plugin", "operation", "channel", "permission", "ttl", "hold-ms"}),
            command("lease", "recover", {}, {"plugin", "operation", "channel"}),
            command("scheduler", "snapshot", {}, {}),
            command("scheduler", "cleanup", {}, {}),
            command("scheduler", "config", {}, {"set"}),
            command("fm", "init", {}, {"db"}),
            command("fm", "info", {}, {"db", "message", "channel", "folder"}),
            command("fm",
                    "ls",
                    {"folders", "direct", "desc", "all"},
                    {"db", "folder", "sort", "limit", "cursor"}),
            command("fm", "search", {"page"}, {"db", "folder", "limit"}),
            command("fm", "fts", {}, {"db"}),
            command("fm", "path", {}, {"db", "folder"}),
            command("fm", "stats", {}, {"db", "folder"}),
            command("fm", "counters", {}, {"db", "from", "around"}),
            command("fm", "mkdir", {}, {"db", "parent"}),
            command("fm", "rename-folder", {}, {"db", "folder"}),
            command("fm", "rename-file", {}, {"db", "message", "channel"}),
            command("fm", "rm", {}, {"db", "folder", "message", "channel"}),
            command("fm", "mv", {}, {"db", "folder", "message", "channel", "to", "strategy"}),
            command("fm", "merge", {"series-rename"}, {"db", "from", "into"}),
            command("fm", "layout", {}, {"db", "folder", "type", "preset", "keys"}),
            command("fm", "empty-folders", {"delete"}, {"db", "folder"}),
            command("fm", "dupes", {"no-subfolders"}, {"db", "folder"}),
            command("fm", "sort-ext", {}, {"db", "folder"}),
            command("fm", "integrity", {"no-subfolders"}, {"db", "folder", "rowids", "orphans"}),
            command("fm", "restore-tree", {}, {"db", "folder", "phone"}),
            command("fm", "trash", {}, {"db"}),
            command("fm", "paste", {}, {"db", "to", "strategy", "folder", "item"}),
            command("fm", "restore", {}, {"db", "folder", "item"}),
            command("fm", "delete-db", {}, {"db", "folder", "item"}),
            command("fm", "delete-permanent", {}, {"db", "phone", "folder", "item"}),
            command("fm", "collect-send", {"path-lines", "origin-lines"}, {"db", "folder", "item", "base"}),
            command("fm", "media-rename", {}, kMediaRename),
            command("fm", "bulk-rename", {}, kRename),
            command("webdav", "password", {"clear"}, {}),
            command("webdav", "tree", {}, {}),
            command("server", "settings", {}, {"address", "port", "bind", "bind-port", "threshold"}),
            command("server", "url", {}, {}),
            command("server", "test", {}, {"base"}),
            command("strm", "list", {}, {"db"}),
            command("strm", "add", {}, {"folder", "dest", "db"}),
            command("strm", "rm", {}, {}),
            command("strm", "analyze", {}, {"db"}),
            command("strm", "sync", {}, {"db"}),
            command("blacklist", "list", {}, {}),
            command("blacklist", "add", {"permanent"}, {"minutes"}),
            command("blacklist", "delete", {}, {}),
            command("blacklist", "clear-expired", {}, {}),
            command("settings", "autostart", {}, {"exe"}),
            command("settings", "security", {}, {"encryption", "key"}),
            command("exports", "rclone", {}, {}),
            command("exports", "fuse", {}, {}),
            command("media", "init", {}, {"media-db"}),
            command("media", "settings", {}, {"media-db"}),
            command("media", "profiles", {}, {"media-db"}),
            command("media", "parse", {"classic"}, {"type", "folders", "clean", "album", "track"}),
            command(
                "media",
                "library",
                {"no-posters", "no-backdrops", "no-season-images", "no-episode-images", "download-images"},
                {"db", "media-db", "name", "type", "folder", "root-path", "profile"}),
            command("media", "folder-path", {}, {"db"}),
            command("media", "tmdb", {}, {"media-db", "year", "type", "limit", "min-score"}),
            command("media", "nfo", {}, {"folder"}),
            command("media", "local-images", {}, {}),
            command("media", "tidal", {}, {"media-db", "country"}),
            command("media", "genres", {}, {"media-db", "album", "artist", "year"}),
            command("media", "tags", {}, {}),
            command("media", "align", {"allow-empty-index"}, {"db", "media-db", "library"}),
            command("media", "preview", {}, {"db", "media-db", "library"}),
            command("media", "sync-log", {"summary"}, {"media-db", "library", "operation", "limit"}),
            command("media", "tasks", {}, {"media-db", "type", "library"}),
            command("media", "repair-multipart", {}, {"db", "media-db", "library"}),
            command("media", "items", {}, {"media-db", "library", "limit", "offset"}),
            command("media", "inspect", {"stats"}, {"media-db", "library", "status", "media", "limit"}),
            command("media",
                    "inspector",
                    {"missing-tmdb"},
                    {"media-db",
                     "db",
                     "library",
                     "q",
                     "type",
                     "metadata",
                     "file",
                     "year-from",
                     "year-to",
                     "order",
                     "limit",
                     "offset",
                     "key",
                     "season"}),
            command("media",
                    "music",
                    {},
                    {"media-db", "library", "q", "genre", "year", "order", "limit", "offset"}),
            command("media", "scan", {"refresh"}, {"db", "media-db", "library", "mode", "stop-after"}),
            command("media", "scrape", {}, {"media-db", "library", "batch"}),
            command("media", "item", {}, {"media-db"}),
            command("media", "caption", {}, {"db", "media-db", "library", "type", "phone", "rate"}),
            command("media", "covers", {}, {"db", "media-db", "library", "phone"}),
            command("media",
                    "skip-intro",
                    {"force-deep", "suppress-deep"},
                    {"media-db",
                     "library",
                     "series-key",
                     "season",
                     "result",
                     "status",
                     "start",
                     "end",
                     "phone",
                     "item",
                     "file"}),
            command("media", "db", {}, {"media-db", "in", "out", "name", "key-id"}),
            command("media", "tv-prepare", {}, {"variant"}),
            command("media", "backup-key", {}, {"media-db", "out"}),
            command("media", "missing", {"restore"}, {"db", "media-db", "library", "key"}),
            command("media",
                    "folder-dupes",
                    {"closed"},
                    {"db", "media-db", "library", "group", "target", "name", "folder"}),
            command(
                "media", "duplicates", {"filesystem"}, {"db", "media-db", "library", "item", "library-name"}),
            command("media", "snapshot", {"tv"}, {"media-db", "out", "variant"}),
            command("media", "patch", {}, {"out", "variant"}),
            command("media", "preflight", {"force"}, {"media-db", "phone"}),
            command("media",
                    "publish",
                    {"no-encrypt", "no-android"},
                    {"media-db", "phone", "channel", "variants"}),
            command("media", "restore", {"accept-fewer"}, {"media-db", "phone", "channel", "message"}),
            command("media", "identify", {}, {"media-db", "item", "tmdb", "query", "year", "type"}),
            command("media",
                    "edit",
                    {},
                    {"media-db",
                     "item",
                     "title",
                     "year",
                     "overview",
                     "genres",
                     "rating",
                     "tmdb",
                     "extra",
                     "poster",
                     "backdrop"}),
            command("upload", "tunables", {}, {}),
            command("upload",
                    "folder",
                    {"no-streamable", "no-path", "tmdb-radar", "tmdb-sanitize", "delete-after", "no-bots"},
                    {"db",
                     "folder",
                     "channel",
                     "channel-name",
                     "include",
                     "skip",
                     "forward",
                     "bot-parallel",
                     "save-on-db"}),
            command("upload", "probe", {}, {"folder"}),
            command("upload", "walk", {"reconcile"}, {"folder"}),
            command(
                "upload", "send", {}, {"lane", "phone", "channel", "part-blocks", "forward", "max-parallel"}),
            command("upload", "bots", {}, {"channel"}),
            command("upload", "run", {"no-bots", "delete-after"}, {"id", "folder", "channel", "phone"}),
            command("backup", "categories", {}, {}),
            command("backup", "create", {"encrypt"}, {"out", "categories"}),
            command("backup", "list", {}, {"dir"}),
            command("backup", "prune", {}, {"dir", "keep"}),
            command("backup", "inspect", {}, {}),
            command("backup", "restore", {"accept-fewer"}, {"root"}),
            command("backup", "recover", {}, {"root"}),
            command("backup", "drive", {"browser"}, {"credentials", "token", "timeout", "limit", "out"}),
            command("tvadmin", "init", {}, {"db"}),
            command("tvadmin", "settings", {}, {"db"}),
            command("tvadmin", "users", {}, {"db"}),
            command("tvadmin", "comparison", {}, {"db"}),
            command("tvadmin", "invites", {}, {"db", "limit"}),
            command("tvadmin", "backups", {}, {"db", "limit"}),
            command("tvadmin", "channels", {}, {"db"}),
            command("tvadmin", "permissions", {}, {"db"}),
            command("tvadmin", "logs", {}, {"db", "limit"}),
            command("tvadmin", "user", {}, {"db", "uuid", "telegram-id", "username", "display"}),
            command("tvadmin", "permission", {}, {"db", "link"}),
            command("tvadmin", "ban", {"lift"}, {"db", "reason"}),
            command("tvadmin", "register-backup", {}, {"db", "size", "caption", "created"}),
            command("tvadmin", "scan-result", {}, {"db"}),
            command("tvadmin", "titles", {}, {"db", "phone"}),
            command("tvadmin", "resolve-user", {}, {"db", "phone"}),
            command("tvadmin", "scan-backups", {}, {"db", "phone", "channel", "limit"}),
            command("tvadmin", "sync-members", {}, {"db", "phone", "channel"}),
            command("tvadmin", "invite", {}, {"db", "phone", "user", "channel", "label"}),
            command("tvadmin", "sync-real", {}, {"db", "phone"}),
            command("tvadmin", "revoke-invite", {}, {"db", "phone"}),
            command("tvadmin", "cleanup", {}, {"db", "phone", "keep"}),
            command("tvadmin", "resend-invite", {}, {"db", "phone"}),
            command("tvadmin", "remove-from-channel", {}, {"db", "phone"}),
            command("phone", "discover", {}, {"phone", "db"}),
            command("phone", "import", {"due"}, {"phone", "device", "db"}),
            command("phone", "devices", {}, {"db"}),
            command("phone", "set", {}, {"device", "enabled", "interval", "cache", "db"}),
            command("phone", "thumbs", {}, {"phone", "device", "db"}),
            command("addressbook", "scan", {}, {"phone", "kind"}),
            command("addressbook", "list", {"selected"}, {"kind", "account"}),
            command("addressbook", "select", {}, {"kind", "account", "peer"}),
            command("botadmin", "config", {"replace-invalid"}, {"out", "state", "set"}),
            command("botadmin",
                    "commands",
                    {"replace-invalid"},
                    {"trigger", "response", "icon", "media", "button", "targets", "out", "state", "table"}),
            command("botadmin", "media-path", {}, {}),
            command("botadmin",
                    "users",
                    {"yes", "lifetime", "no-deliver"},
                    {"scope", "search", "filter", "view", "page", "seen", "months", "until"}),
            command("botadmin", "stats", {}, {"scope"}),
            command("botadmin",
                    "cash",
                    {"lifetime", "enabled"},
                    {"label", "days", "stars", "original-stars", "offer", "order"}),
            command("botadmin", "catalog-test", {}, {}),
            command("botadmin", "membership-check", {}, {"phone", "channels"}),
            command("botadmin", "outbox", {}, {"batch"}),
            command("botadmin", "stars", {}, {}),
            command("botadmin", "broadcast", {}, {"roles", "text", "scope"}),
            command("botadmin", "write", {}, {}),
            command("libbots", "sync", {}, {"media-db"}),
            command("libbots", "list", {"configured"}, {"media-db"}),
            command("libbots", "show", {}, {"media-db"}),
            command("libbots", "assign", {"additional"}, {"media-db"}),
            command("libbots", "unassign", {}, {"media-db"}),
            command("libbots", "links", {}, {"media-db"}),
            command("libbots", "status", {}, {"media-db", "error"}),
            command("libbots", "channel-status", {}, {"media-db", "error"}),
            command("libbots", "refresh-names", {}, {"media-db", "timeout"}),
            command("libbots", "public-refs", {}, {"media-db"}),
            command("libbots", "resolve", {}, {"media-db", "bot"}),
            command("libbots", "sources", {}, {"media-db"}),
            command("libbots", "package", {}, {"media-db"}),
            command("libbots", "first", {"multipart"}, {"media-db"}),
            command("libbots", "channels", {}, {"media-db", "db", "limit"}),
            command("libbots", "library-channels", {}, {"media-db"}),
            command("libbots", "libraries-of", {}, {"media-db"}),
            command("libbots", "access", {"bot-fallback"}, {"media-db", "db", "role"}),
            command("libbots", "run", {}, {"media-db"}),
            command("libbots", "check-admin", {}, {"media-db", "timeout"}),
            command("libbots", "autostart", {}, {"media-db"}),
        }};
    // Hands back the same object each time, so a caller may keep the reference or the address of a
    // row instead of copying the whole table.
    return kGrammar;
}

} // namespace qv::qvctl
