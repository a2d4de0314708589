/*
 * Answers the settings requests that arrive over the bus. Each bus callback pushes a job onto a
 * blocking queue, and a single executor thread owns the database and runs those jobs. Each request
 * kind is a static Request entry holding its reply name, item rules, notification prefix and log
 * texts, so `answer` can follow one path for all six: parse the body, build the reply with
 * `answerItem` or `answerEach`, publish it, then notify. Item handlers read a "name" and write a
 * result object whose "status" reports the outcome. A nonzero return, or a database that never
 * opened, becomes a generic reply with status false.
 */
#include "modules/settings/KorvaneImpl.h"

// Threads: bus pool threads run only the intake, which queues a job and
// returns. The executor opens the database, then runs the jobs one by one;
// the database-open flag is its own. After a failed open it waits (at most
// kInitializationWaitMs on the process clock) for `initialize` to have set
// the initialized flag under the mutex, which orders the host's
// baseInitialize before the executor's unload request; a stop ends the wait
// without asking for an unload. The destructor unsubscribes first, so no new
// job arrives, then stops the queue (queued jobs are dropped unanswered) and
// joins the executor. An exception of the open or of a job is logged and
// taken as a failure; the executor goes on.
#include <exception>
#include <source_location>
#include <utility>
#include <vector>

#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"
#include "foundation/PerfTimer.h"
#include "win32/Clock.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"KorvaneImpl";

constexpr const wchar_t* kSetRequest = L"KORVANE_SET_PROPERTY";
constexpr const wchar_t* kGetRequest = L"KORVANE_GET_PROPERTY";
constexpr const wchar_t* kRemoveRequest = L"KORVANE_REMOVE_PROPERTY";
constexpr const wchar_t* kSetListRequest = L"Korvane.SetProperties.Request";
constexpr const wchar_t* kGetListRequest = L"Korvane.GetProperties.Request";
constexpr const wchar_t* kRemoveListRequest = L"Korvane.RemoveProperties.Request";
constexpr const wchar_t* kSetReply = L"KORVANE_PROPERTY_SET";
constexpr const wchar_t* kGetReply = L"KORVANE_GET_PROPERTY_RESPONSE";
constexpr const wchar_t* kRemoveReply = L"KORVANE_PROPERTY_REMOVED";
constexpr const wchar_t* kSetListReply = L"Korvane.SetProperties.Result";
constexpr const wchar_t* kGetListReply = L"Korvane.GetProperties.Result";
constexpr const wchar_t* kRemoveListReply = L"Korvane.RemoveProperties.Result";
// These prefixes are joined to the setting's name in `publishNotification`; for example, a set of
// "ui.theme" is announced as "Korvane.Notify.Set.ui.theme".
constexpr const wchar_t* kNotifySet = L"Korvane.Notify.Set.";
constexpr const wchar_t* kNotifyDelete = L"Korvane.Notify.Delete.";

// A text no UTF-8 can carry (a surrogate unit, a value past U+10FFFF) makes
// its item malformed.
bool isStorable(const std::wstring& text) {
    // Each unit is tested on its own, so any surrogate unit is refused, paired or not; the test
    // against 0x10FFFF can only match where wchar_t is wider than 16 bits.
    for (const wchar_t unit : text) {
        const auto c = static_cast<uint32_t>(unit);
        if ((c >= 0xD800u && c <= 0xDFFFu) || c > 0x10FFFFu) {
            return false;
        }
    }
    return true;
}

// A missing key and a text that cannot be stored both give false, so callers log and reject both
// cases the same way.
bool readText(const JSONFormatter& item, const wchar_t* key, std::wstring& text) {
    return item.getString(key, text) && isStorable(text);
}

// A null message fails here before any parse, so `answer` returns MODULE_STATUS_INVALID_PARAMETER
// for it.
bool parseBody(const std::shared_ptr<Message>& message, JSONFormatter& body) {
    return message != nullptr && body.parse(message->getUserData());
}

} // namespace

// The lambda's result is the executor's result; `executeCallback` returns only after `m_stop` is
// set.
KorvaneImpl::KorvaneImpl(std::shared_ptr<SettingsDB> database) : m_database(std::move(database)) {
    m_executor = std::make_unique<Halvard::AsyncJob>([this] { return executeCallback(); });
}

KorvaneImpl::~KorvaneImpl() {
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Unsubscribing from messages.");
    // This comes first, so no bus callback can push a job once the queue is stopped below.
    unsubscribeMessages();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Setting the flag under the mutex means the executor cannot test its wait predicate, see
        // false, and then sleep past the notify that follows.
        m_stop.store(true);
    }
    m_initializedChanged.notify_all();
    m_jobs.stop();
    m_executor.reset();
}

MODULE_STATUS KorvaneImpl::initialize() {
    struct Request {
        const wchar_t* name;
        const wchar_t* replyName;
        Handler handler;
    };
    // Each entry pairs a request name with its reply name and the message overload that handles
    // it; the order is the order of subscription.
    static const Request kRequests[] = {
        {kSetRequest, kSetReply, &KorvaneImpl::setProperty},
        {kGetRequest, kGetReply, &KorvaneImpl::getProperty},
        {kRemoveRequest, kRemoveReply, &KorvaneImpl::removeProperty},
        {kSetListRequest, kSetListReply, &KorvaneImpl::setProperties},
        {kGetListRequest, kGetListReply, &KorvaneImpl::getProperties},
        {kRemoveListRequest, kRemoveListReply, &KorvaneImpl::removeProperties},
    };
    // Every callback is stored before any subscription, so `m_handlers` holds all six names even
    // when a subscription fails partway through.
    for (const Request& request : kRequests) {
        m_handlers[request.name] = intake(request.handler, request.replyName);
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Subscribing for handlers");
    MODULE_STATUS status = MODULE_STATUS_SUCCESS;
    for (const Request& request : kRequests) {
        status = subscribe(request.name, m_handlers[request.name]);
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to subscribe to message: %ls.",
                                request.name);
            // `status` keeps the failing code, and this is what `initialize` returns.
            break;
        }
    }
    {
        // The flag is set even after a failed subscription, so an executor waiting after a failed
        // open is released either way.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_initialized = true;
    }
    m_initializedChanged.notify_all();
    return status;
}

MessageFunction KorvaneImpl::intake(Handler handler, const std::wstring& replyName) {
    // The callback returns 0 at once; the message shared_ptr is copied into the job, which keeps
    // the message alive until the executor runs it.
    return [this, handler, replyName](std::shared_ptr<Message> message) -> uint32_t {
        m_jobs.push([this, handler, replyName, message]() -> uint32_t {
            // `m_databaseOpen` is read here on the executor, where the job runs. A closed database
            // or a nonzero handler result sends {"status":false} under the request's reply name,
            // and the job's result is then that publish's result.
            if (m_databaseOpen && (this->*handler)(message) == 0) {
                return 0;
            }
            return publishFailure(replyName, message);
        });
        return 0;
    };
}

uint32_t KorvaneImpl::executeCallback() {
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Opening DB connection");
    // An exception leaving the thread would end it, and no request would be
    // answered again: a throw counts as a failed open or a failed job.
    try {
        // With no database, `openDB` is never called. If it throws, the assignment never happens
        // and the flag stays false.
        m_databaseOpen = m_database != nullptr && m_database->openDB() == 0;
    } catch (const std::exception& e) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Opening the DB failed with an exception: %hs.",
                            e.what());
    } catch (...) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Opening the DB failed with an unknown exception.");
    }
    if (!m_databaseOpen) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Unloading korvane due to error opening DB");
        std::unique_lock<std::mutex> lock(m_mutex);
        // The wait also ends when kInitializationWaitMs runs out, and if no stop was requested,
        // the unload is requested then, with or without `initialize`.
        Platform::Clock::waitFor(m_initializedChanged, lock, kInitializationWaitMs,
                                 [this] { return m_initialized || m_stop.load(); });
        if (!m_stop.load()) {
            // The executor still goes on into the loop, and from then on every job answers with
            // the failure reply because the database flag is false.
            unload();
        }
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Starting executor thread");
    while (!m_stop.load()) {
        Job job;
        // A pop that yields no job sends control back to the `m_stop` test.
        if (!m_jobs.pop(job)) {
            continue;
        }
        uint32_t result = 0;
        try {
            result = job();
        } catch (const std::exception& e) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Request failed with an exception: %hs.",
                                e.what());
            // A job that throws publishes no failure reply; its exception only ends up as this
            // logged code.
            result = MODULE_STATUS_UNKNOWN_EXCEPTION;
        } catch (...) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Request failed with an unknown exception.");
            result = MODULE_STATUS_UNKNOWN_EXCEPTION;
        }
        if (result != 0) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Callback unsuccessful.");
        }
    }
    return 0;
}

uint32_t KorvaneImpl::publishReply(const std::shared_ptr<Message>& request, const std::wstring& replyName,
                                   const JSONFormatter& body) {
    const std::shared_ptr<Message> reply =
        Message::createReplyTo(request, replyName, getName(), body.toString());
    // `createReplyTo` can return null, which is reported as MODULE_STATUS_UNSUCCESSFUL.
    return reply != nullptr ? publish(reply) : MODULE_STATUS_UNSUCCESSFUL;
}

// An item's handler, with the function its log line names and the text it
// logs when the item has no name it can take.
struct KorvaneImpl::ItemRule {
    // Called with the item's "name" text, which for the prefix rules is the prefix.
    ItemHandler handle;
    // Passed as `LoggedAs`, so the name-missing line names this function instead of `answerItem`.
    const wchar_t* function;
    const wchar_t* nameMissing;
};

const KorvaneImpl::ItemRule KorvaneImpl::kSetItem = {
    &KorvaneImpl::setProperty, L"Brevant::KorvaneImpl::setProperty", L"Failed to parse setting's name"};
const KorvaneImpl::ItemRule KorvaneImpl::kGetItem = {
    &KorvaneImpl::getProperty, L"Brevant::KorvaneImpl::getProperty", L"Failed to parse setting's name."};
const KorvaneImpl::ItemRule KorvaneImpl::kRemoveItem = {&KorvaneImpl::removeProperty,
                                                        L"Brevant::KorvaneImpl::removeProperty",
                                                        L"Failed to parse setting's name."};
const KorvaneImpl::ItemRule KorvaneImpl::kGetByPrefix = {&KorvaneImpl::getPropertiesByPrefix,
                                                         L"Brevant::KorvaneImpl::getPropertiesByPrefix",
                                                         L"Failed to parse prefix."};
const KorvaneImpl::ItemRule KorvaneImpl::kRemoveByPrefix = {&KorvaneImpl::removePropertiesByPrefix,
                                                            L"Brevant::KorvaneImpl::removePropertiesByPrefix",
                                                            L"Failed to parse prefix."};

// What tells the six requests apart: the reply, the work on each item, the
// notification of a change and the log texts. A list request carries its
// items under "properties"; an item with "isPrefix" true goes to `byPrefix`
// where the request has one. A single request notifies once its reply is
// out, a list request per item it changed.
struct KorvaneImpl::Request {
    // Labels the PerfTimer that spans all of `answer`, publishing included.
    const wchar_t* timerName;
    const wchar_t* replyName;
    // True routes the body through `answerEach` over "properties". False treats the body itself as
    // the one item, handled by `one`.
    bool list;
    const ItemRule* one;
    // Null for set requests and for single requests; for them "isPrefix" is never read.
    const ItemRule* byPrefix;
    // byPrefix appends its entries to the reply itself.
    bool byPrefixFillsReply;
    // Only the set requests have one. The removes notify from inside their item handlers instead,
    // and gets never notify.
    const wchar_t* notifyPrefix;
    const wchar_t* parseFailed;
    const wchar_t* malformed;
    // Read only by `answerEach`, so single requests leave it null.
    const wchar_t* itemMalformed;
    // Read only for items sent to `byPrefix`.
    const wchar_t* prefixItemMalformed;
    const wchar_t* publishFailed;
};

// The body is the item, its result is the whole reply, and the set notification follows the
// published reply.
const KorvaneImpl::Request KorvaneImpl::kSetOne = {
    L"Korvane::setProperty",
    kSetReply,
    false,
    &kSetItem,
    nullptr,
    false,
    kNotifySet,
    L"Failed to parse set property message.",
    L"Received a malformed set property request. Returning.",
    nullptr,
    nullptr,
    L"Failed to publish Korvane set property response. Returning."};
const KorvaneImpl::Request KorvaneImpl::kGetOne = {
    L"Korvane::getProperty",
    kGetReply,
    false,
    &kGetItem,
    nullptr,
    false,
    nullptr,
    L"Failed to parse get property message.",
    L"Received a malformed get property request. Returning.",
    nullptr,
    nullptr,
    L"Failed to publish Korvane get property response. Returning."};
// No prefix here because `removeProperty` publishes its delete notification itself, which happens
// before this reply goes out.
const KorvaneImpl::Request KorvaneImpl::kRemoveOne = {
    L"Korvane::removeProperty",
    kRemoveReply,
    false,
    &kRemoveItem,
    nullptr,
    false,
    nullptr,
    L"Failed to parse remove property message.",
    L"Received a malformed remove property request. Returning.",
    nullptr,
    nullptr,
    L"Failed to publish Korvane remove property response. Returning."};
const KorvaneImpl::Request KorvaneImpl::kSetList = {
    L"Korvane::setProperties",
    kSetListReply,
    true,
    &kSetItem,
    nullptr,
    false,
    kNotifySet,
    L"Failed to parse set properties message.",
    L"Received a malformed set properties request. Returning.",
    L"Received a malformed property in a set properties request. Skipping.",
    nullptr,
    L"Failed to publish Korvane set properties response. Returning."};
// `byPrefixFillsReply` is true, so each setting matching a prefix becomes its own entry in
// "responses".
const KorvaneImpl::Request KorvaneImpl::kGetList = {
    L"Korvane::getProperties",
    kGetListReply,
    true,
    &kGetItem,
    &kGetByPrefix,
    true,
    nullptr,
    L"Failed to parse get properties message.",
    L"Received a malformed get properties request. Returning.",
    L"Received a malformed property in a get properties request. Skipping.",
    L"Received a malformed property in a get properties by prefix request. Skipping.",
    L"Failed to publish Korvane get properties response. Returning."};
// A prefix removal gives one summary entry, named by the prefix, in "responses".
const KorvaneImpl::Request KorvaneImpl::kRemoveList = {
    L"Korvane::removeProperties",
    kRemoveListReply,
    true,
    &kRemoveItem,
    &kRemoveByPrefix,
    false,
    nullptr,
    L"Failed to parse remove properties message.",
    L"Received a malformed remove properties request. Returning.",
    L"Received a malformed property in a remove properties request. Skipping.",
    L"Received a malformed property in a remove properties by prefix request. Skipping.",
    L"Failed to publish Korvane remove property response. Returning."};

uint32_t KorvaneImpl::answer(const std::shared_ptr<Message>& message, const Request& request,
                             const std::source_location& where) {
    internal::PerfTimer timer(request.timerName);
    JSONFormatter body;
    if (!parseBody(message, body)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, {request.parseFailed, where});
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    JSONFormatter reply;
    // For a single request, a bad name or value returns nonzero here and no reply is built, so the
    // job publishes the generic failure. For a list, only a missing "properties" array returns
    // nonzero.
    if (const uint32_t status =
            request.list ? answerEach(body, request, reply, where) : answerItem(*request.one, body, reply);
        status != 0) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, {request.malformed, where});
        return status;
    }
    if (const uint32_t status = publishReply(message, request.replyName, reply); status != 0) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, {request.publishFailed, where});
        return status;
    }
    // A failed notification makes `answer` nonzero, so the job then also publishes the failure
    // reply after the real one. A status-false result is skipped and returns 0.
    return !request.list && request.notifyPrefix != nullptr ? publishNotification(request.notifyPrefix, reply)
                                                            : 0;
}

uint32_t KorvaneImpl::answerEach(const JSONFormatter& body, const Request& request, JSONFormatter& reply,
                                 const std::source_location& where) {
    std::vector<JSONFormatter> items;
    // Without an object array under "properties", the whole request fails. An empty array gives a
    // reply with no "responses" entries, which is still published.
    if (!body.getObjectArray(L"properties", items)) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    for (const JSONFormatter& item : items) {
        bool isPrefix = false;
        // A missing or false "isPrefix" uses the single-item rule.
        const bool byPrefix = request.byPrefix != nullptr && item.getBool(L"isPrefix", isPrefix) && isPrefix;
        JSONFormatter result;
        // Example for get: items [{"name":"a"}, {"name":"ui.","isPrefix":true}] with settings ui.x
        // and ui.y give three entries: a's result from `result`, then ui.x and ui.y appended
        // straight to `reply`.
        JSONFormatter& target = byPrefix && request.byPrefixFillsReply ? reply : result;
        if (answerItem(byPrefix ? *request.byPrefix : *request.one, item, target) != 0) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                {byPrefix ? request.prefixItemMalformed : request.itemMalformed, where});
            // A skipped item leaves no entry, so "responses" can hold fewer entries than
            // "properties" held items.
            continue;
        }
        // The prefix handler has already appended its entries to `reply`.
        if (&target == &reply) {
            continue;
        }
        reply.appendObject(L"responses", result);
        if (request.notifyPrefix != nullptr) {
            // Only set lists reach this call. Its result is ignored, so a failed notification does
            // not fail the list.
            publishNotification(request.notifyPrefix, result);
        }
    }
    return 0;
}

uint32_t KorvaneImpl::answerItem(const ItemRule& rule, const JSONFormatter& item, JSONFormatter& result) {
    std::wstring name;
    if (!readText(item, L"name", name)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, ETWLogging::LoggedAs{rule.function},
                            rule.nameMissing);
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Calls the rule's member function on this object with the name that was read.
    return (this->*rule.handle)(name, item, result);
}

uint32_t KorvaneImpl::setProperty(const std::wstring& name, const JSONFormatter& item,
                                  JSONFormatter& result) {
    std::wstring value;
    if (!readText(item, L"value", value)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to parse setting's value");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    bool isVolatile = false;
    // Missing "volatile" is treated as false.
    if (!item.getBool(L"volatile", isVolatile)) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"Could not parse setting's volatile status. Defaulting to false.");
        isVolatile = false;
    }
    // The lookup keeps each name in one table. A setting stored in one table cannot be set through
    // the other.
    const std::shared_ptr<DBResult> existing = m_database->getSetting(name);
    const bool found = existing != nullptr && existing->isFound();
    bool outcome = false;
    if (isVolatile) {
        // Example: "a" is stored as standard and {"name":"a","value":"1","volatile":true} arrives.
        // This branch logs a warning, leaves `outcome` false, and the reply still echoes value
        // "1".
        if (found && !existing->isVolatile()) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Setting %ls is already a standard setting",
                                name);
        } else {
            outcome = m_database->insertOrReplaceVolatile(name, value) == 0;
        }
    } else if (found && existing->isVolatile()) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Setting %ls is already a volatile setting",
                            name);
    } else {
        outcome = m_database->insertOrReplace(name, value) == 0;
    }
    result.setString(L"name", name);
    result.setString(L"value", value);
    result.setBool(L"volatile", isVolatile);
    result.setBool(L"status", outcome);
    // A refusal or a failed write still returns 0: it reaches the caller as "status" false in a
    // normal reply, and `publishNotification` skips the notification.
    return 0;
}

uint32_t KorvaneImpl::getProperty(const std::wstring& name, const JSONFormatter&, JSONFormatter& result) {
    result.setString(L"name", name);
    const std::shared_ptr<DBResult> found = m_database->getSetting(name);
    // A null result or an absent record gives "status" false with no "value" key.
    const std::shared_ptr<SettingRecord> setting = found != nullptr ? found->getRecord() : nullptr;
    if (setting != nullptr) {
        result.setString(L"value", setting->second);
    }
    result.setBool(L"status", setting != nullptr);
    return 0;
}

uint32_t KorvaneImpl::removeProperty(const std::wstring& name, const JSONFormatter&, JSONFormatter& result) {
    // A name lives in one table, and deleting it from the other finds no
    // row and succeeds: only both deletes succeeding say the name is gone.
    const bool standardRemoved = m_database->deleteSetting(name) == 0;
    const bool volatileRemoved = m_database->deleteVolatile(name) == 0;
    // Only both deletes succeeding give status true and trigger the notification below.
    const bool outcome = standardRemoved && volatileRemoved;
    result.setString(L"name", name);
    result.setBool(L"status", outcome);
    if (outcome) {
        // Called for list items too, so a remove list notifies one item at a time from here.
        publishNotification(kNotifyDelete, result);
    }
    return 0;
}

uint32_t KorvaneImpl::getPropertiesByPrefix(const std::wstring& prefix, const JSONFormatter&,
                                            JSONFormatter& reply) {
    // Each matching row becomes its own entry with status true. Rows without a record are skipped,
    // and no match adds nothing but still returns 0.
    for (const std::shared_ptr<DBResult>& row : m_database->getSettings(prefix)) {
        const std::shared_ptr<SettingRecord> setting = row->getRecord();
        if (setting == nullptr) {
            continue;
        }
        JSONFormatter entry;
        entry.setString(L"name", setting->first);
        entry.setString(L"value", setting->second);
        entry.setBool(L"status", true);
        reply.appendObject(L"responses", entry);
    }
    return 0;
}

uint32_t KorvaneImpl::removePropertiesByPrefix(const std::wstring& prefix, const JSONFormatter&,
                                               JSONFormatter& result) {
    std::vector<std::shared_ptr<DBResult>> deleted;
    // When the bulk delete fails, the item fails, and `answerEach` logs the prefix-malformed text
    // and skips it.
    if (m_database->deleteSettings(prefix, deleted) != 0) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    bool outcome = true;
    // Each deleted row announces its own deletion. One bad row makes the summary status false, but
    // the other rows still notify.
    for (const std::shared_ptr<DBResult>& row : deleted) {
        const std::shared_ptr<SettingRecord> setting = row->getRecord();
        if (row->getStatus() != 0 || setting == nullptr) {
            outcome = false;
            continue;
        }
        JSONFormatter notification;
        notification.setString(L"name", setting->first);
        notification.setBool(L"status", true);
        publishNotification(kNotifyDelete, notification);
    }
    // The summary is named by the prefix. With no notify prefix on the remove list, the prefix
    // itself is never announced.
    result.setString(L"name", prefix);
    result.setBool(L"status", outcome);
    return 0;
}

uint32_t KorvaneImpl::publishNotification(const std::wstring& prefix, const JSONFormatter& item) {
    std::wstring name;
    // With no "name", the text stays empty and the notification name is only the prefix.
    item.getString(L"name", name);
    bool status = false;
    if (!item.getBool(L"status", status) || !status) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"Changes to property %ls unsuccessful. Skipping notification %ls.", name,
                            prefix);
        // A skipped notification counts as success for the caller.
        return 0;
    }
    // The bus carries a message's name only up to its first NUL: announced,
    // the change would reach the subscribers of the name cut there as a
    // change of that other setting.
    if (name.find(L'\0') != std::wstring::npos) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Property %ls holds a NUL, which no message name can carry. Skipping notification %ls.", name,
            prefix);
        return 0;
    }
    // The message name is the prefix followed by the setting's name, and the item's JSON is the
    // body.
    const std::shared_ptr<Message> notification = Message::create(prefix + name, getName(), item.toString());
    const uint32_t result = notification != nullptr ? publish(notification) : MODULE_STATUS_UNSUCCESSFUL;
    if (result != 0) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to publish Korvane property change notification %ls. Returning.",
                            prefix);
    }
    return result;
}

uint32_t KorvaneImpl::publishFailure(const std::wstring& replyName, const std::shared_ptr<Message>& request) {
    JSONFormatter body;
    // The body carries only "status" false and no name, so a list's caller cannot tell which items
    // were handled.
    body.setBool(L"status", false);
    const std::shared_ptr<Message> reply =
        Message::createReplyTo(request, replyName, getName(), body.toString());
    // With a null request, the log line shows empty name and publisher texts.
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        L"Publishing generic failure response for request %ls from %ls.",
                        request != nullptr ? request->getMessageName() : std::wstring(),
                        request != nullptr ? request->getPublisher() : std::wstring());
    return reply != nullptr ? publish(reply) : MODULE_STATUS_UNSUCCESSFUL;
}

void KorvaneImpl::unsubscribeMessages() {
    // Every name in the map is unsubscribed, including any left unsubscribed after a failure in
    // `initialize`. Before `initialize` the map is empty, so nothing is unsubscribed.
    for (const auto& [name, handler] : m_handlers) {
        unsubscribe(name);
    }
}

} // namespace Brevant
