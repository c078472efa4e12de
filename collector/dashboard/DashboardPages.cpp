/*
 * Builds the dashboard's HTML pages as strings from values that are already computed, with no
 * access to the store or the request. Each public page function assembles a body from the section
 * and table helpers and passes it to document(), which adds the head, the navigation and the
 * heading. Text is escaped at the point where it enters the markup, while finished fragments are
 * joined as they are, so a helper's result must not be escaped again. The field names in the forms
 * are a contract with the request handlers in Dashboard.cpp, which read them by the same names.
 */
#include "DashboardPages.h"

#include "Html.h"
#include "SvgChart.h"

#include <QDateTime>

#include <algorithm>

namespace DashboardPages {

namespace {

using Html::escape;

// Escapes the title, which appears both in the head and as the heading, but inserts body as it
// stands: callers must have escaped any text inside it.
QString document(const Viewer &viewer, const QString &title, const QString &body)
{
    QString html = QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head>"
                                  "<meta charset=\"utf-8\">"
                                  "<meta name=\"viewport\" content=\"width=device-width\">"
                                  "<title>");
    html += escape(title) + QLatin1String(" - Kelvane telemetry</title>"
                                          "<link rel=\"stylesheet\" href=\"/dashboard.css\">"
                                          "</head><body><header><p class=\"brand\">"
                                          "Kelvane telemetry</p>");
    // An empty account means nobody is logged in. The login page and notices for strangers then
    // come out without navigation or the logout form, which needs the session's token.
    if (!viewer.account.isEmpty()) {
        html += QLatin1String("<nav aria-label=\"Pages\"><ul>"
                              "<li><a href=\"/\">Overview</a></li>"
                              "<li><a href=\"/announcements\">Update announcements</a></li>"
                              "</ul></nav>"
                              "<form class=\"logout\" method=\"post\" action=\"/logout\">"
                              "<input type=\"hidden\" name=\"csrf\" value=\"");
        html += escape(viewer.csrfToken) + QLatin1String("\"><span>Logged in as ");
        html += escape(viewer.account) + QLatin1String("</span> <button type=\"submit\">"
                                                       "Log out</button></form>");
    }
    html += QLatin1String("</header><main><h1>") + escape(title) + QLatin1String("</h1>");
    html += body;
    html += QLatin1String("</main></body></html>\n");
    return html;
}

// Takes the id as plain text and escapes it itself, so callers must not pass one that is already
// escaped. Without an id the attribute is left out, as an empty id is not valid HTML.
QString cell(qint64 value, const QString &id = QString())
{
    QString html = QLatin1String("<td class=\"number\"");
    if (!id.isEmpty())
        html += QLatin1String(" id=\"") + escape(id) + QLatin1Char('"');
    return html + QLatin1Char('>') + QString::number(value) + QLatin1String("</td>");
}

// The rate is a fraction: 0.1234 becomes "12.3%". A missing rate shows as a dash, which keeps it
// apart from a real "0.0%".
QString percentage(std::optional<double> rate)
{
    return rate ? QString::number(*rate * 100.0, 'f', 1) + QLatin1Char('%')
                : QStringLiteral("–");
}

// Wording for the middle of the scope sentence, hence the small initial letters.
QString applicationName(std::optional<qint32> application)
{
    return application ? QStringLiteral("application %1").arg(*application)
                       : QStringLiteral("all applications");
}

// For display only. An option's value must stay the empty string, or the form would ask for a
// version literally called "(no version)".
QString versionName(const QString &version)
{
    return version.isEmpty() ? QStringLiteral("(no version)") : version;
}

// Escapes value and label separately; they differ for entries such as the empty version, sent as
// "" but shown as "(no version)".
QString option(const QString &value, const QString &label, bool selected)
{
    return QLatin1String("<option value=\"") + escape(value) + QLatin1Char('"')
        + (selected ? QLatin1String(" selected") : QLatin1String("")) + QLatin1Char('>')
        + escape(label) + QLatin1String("</option>");
}

// The filter form of the overview. It uses GET, so the choice ends up in the address and can be
// bookmarked, and needs no form token because it changes nothing.
QString selector(const OverviewChoice &choice, const Figures &figures)
{
    QString html = QLatin1String("<form class=\"choice\" method=\"get\" action=\"/\">"
                                 "<label for=\"app\">Application</label>"
                                 "<select id=\"app\" name=\"app\">");
    // The empty value comes back as "app=", which the overview handler reads as no number and
    // therefore no filter.
    html += option(QString(), QStringLiteral("All applications"), !choice.application);
    // Works on a copy, because the chosen application may have to be added. If it were missing
    // from the list, the browser would preselect "All applications" above figures that are still
    // filtered.
    QList<qint32> applications = figures.applications;
    if (choice.application && !applications.contains(*choice.application))
        applications.append(*choice.application);
    // Sorting has to follow the append, so that an added application lands in its numeric place.
    std::sort(applications.begin(), applications.end());
    for (const qint32 application : applications) {
        html += option(QString::number(application), QString::number(application),
                       choice.application == application);
    }
    html += QLatin1String("</select><label for=\"version\">Version</label>"
                          "<select id=\"version\" name=\"version\">");
    // "*" stands for every version: an empty AppVersion is a version of its own.
    html += option(QStringLiteral("*"), QStringLiteral("All versions"), !choice.version);
    // The same addition as for applications, but the order given by the figures is kept and an
    // added version goes last. A chosen empty version counts as a choice too, since the optional
    // is tested and not its text.
    QStringList versions = figures.versions;
    if (choice.version && !versions.contains(*choice.version))
        versions.append(*choice.version);
    for (const QString &version : versions)
        html += option(version, versionName(version), choice.version == version);
    html += QLatin1String("</select><label for=\"from\">From</label>"
                          "<input type=\"date\" id=\"from\" name=\"from\" value=\"");
    // The dates are the ones in effect after defaults, swapping and the cap, not those asked for.
    // ISO format is what a date input requires and what the handler parses.
    html += escape(choice.from.toString(Qt::ISODate));
    html += QLatin1String("\"><label for=\"to\">To</label>"
                          "<input type=\"date\" id=\"to\" name=\"to\" value=\"");
    html += escape(choice.to.toString(Qt::ISODate));
    html += QLatin1String("\"><button type=\"submit\">Show</button></form>");
    return html;
}

// A table of names and counts with each one's share of the whole.
QString rankingTable(const QString &id, const QString &caption, const QString &nameHeader,
                     const Figures::Ranking &ranking)
{
    // The whole is the sum of the rows listed here, so the shares relate to this ranking and not
    // to all events in the range.
    qint64 total = 0;
    for (const auto &row : ranking)
        total += row.second;
    QString html = QLatin1String("<table id=\"") + escape(id) + QLatin1String("\"><caption>")
        + escape(caption) + QLatin1String("</caption><thead><tr><th scope=\"col\">")
        + escape(nameHeader)
        + QLatin1String("</th><th scope=\"col\">Count</th><th scope=\"col\">Share</th>"
                        "</tr></thead><tbody>");
    if (ranking.isEmpty())
        html += QLatin1String("<tr><td colspan=\"3\">None in this range</td></tr>");
    for (const auto &row : ranking) {
        // An empty name gets a visible label, as a blank header cell would leave the count
        // unexplained. Names are escaped because they are data, not fixed text.
        html += QLatin1String("<tr><th scope=\"row\">")
            + escape(row.first.isEmpty() ? QStringLiteral("(empty)") : row.first)
            + QLatin1String("</th>") + cell(row.second) + QLatin1String("<td class=\"number\">")
            + percentage(Figures::rate(row.second, total)) + QLatin1String("</td></tr>");
    }
    return html + QLatin1String("</tbody></table>");
}

// Shows the same figures three ways: totals, a chart by day, and a folded table with the exact
// numbers behind the chart.
QString usageSection(const Figures &figures)
{
    QString html = QLatin1String("<section aria-labelledby=\"usage\">"
                                 "<h2 id=\"usage\">New users, installs and opens</h2>"
                                 "<table id=\"usage-totals\" class=\"totals\">"
                                 "<caption>Totals in this range</caption><thead><tr>"
                                 "<th scope=\"col\">New users</th><th scope=\"col\">Installs</th>"
                                 "<th scope=\"col\">Opens</th></tr></thead><tbody><tr>");
    html += cell(figures.totalNewUsers, QStringLiteral("total-new-users"))
        + cell(figures.totalInstalls, QStringLiteral("total-installs"))
        + cell(figures.totalOpens, QStringLiteral("total-opens"));
    html += QLatin1String("</tr></tbody></table>");
    // Each series is matched to the days by position.
    html += SvgChart::lines(QStringLiteral("usage-chart"),
                            QStringLiteral("New users, installs and opens per day"),
                            figures.days,
                            {{QStringLiteral("New users"), figures.newUsers},
                             {QStringLiteral("Installs"), figures.installs},
                             {QStringLiteral("Opens"), figures.opens}});
    html += QLatin1String("<details><summary>Per day</summary>"
                          "<table id=\"usage-days\"><caption>Per day</caption><thead><tr>"
                          "<th scope=\"col\">Day</th><th scope=\"col\">New users</th>"
                          "<th scope=\"col\">Installs</th><th scope=\"col\">Opens</th>"
                          "</tr></thead><tbody>");
    // Newest first: the day one looks for is usually today.
    for (int i = int(figures.days.size()) - 1; i >= 0; --i) {
        // The index runs over four parallel lists, so newUsers, installs and opens must each hold
        // an entry for every day, including days without events. With three days the rows come out
        // as 2, 1, 0.
        html += QLatin1String("<tr><th scope=\"row\">")
            + escape(figures.days.at(i).toString(Qt::ISODate)) + QLatin1String("</th>")
            + cell(figures.newUsers.at(i)) + cell(figures.installs.at(i))
            + cell(figures.opens.at(i)) + QLatin1String("</tr>");
    }
    html += QLatin1String("</tbody></table></details></section>");
    return html;
}

// Declared ahead because conversionSection() calls it before its definition.
QString durationTable(const Figures &figures);

// Puts the outcomes beside the durations, and the chart of failure codes beside a table of the
// same numbers.
QString conversionSection(const Figures &figures)
{
    // The denominator of every rate in the outcomes table.
    const qint64 started = figures.conversionsStarted;
    QString html = QLatin1String("<section aria-labelledby=\"conversions\">"
                                 "<h2 id=\"conversions\">Conversions</h2>"
                                 "<div class=\"pair\"><div>"
                                 "<table id=\"conversion-outcomes\"><caption>Outcomes</caption>"
                                 "<thead><tr><th scope=\"col\">Outcome</th>"
                                 "<th scope=\"col\">Count</th>"
                                 "<th scope=\"col\">Rate of started</th></tr></thead><tbody>");
    // The first column becomes part of element ids, such as "conversions-failed" and
    // "conversions-failed-rate". These are fixed strings without special characters, so they go
    // into the markup unescaped; text from events must not be added here without escaping.
    const struct {
        const char *id;
        const char *label;
        qint64 count;
    } rows[] = {
        {"started", "Started", started},
        {"completed", "Completed", figures.conversionsCompleted},
        {"cancelled", "Cancelled", figures.conversionsCancelled},
        {"failed", "Failed", figures.conversionsFailed},
    };
    for (const auto &row : rows) {
        const QString id = QLatin1String("conversions-") + QLatin1String(row.id);
        html += QLatin1String("<tr><th scope=\"row\">") + QLatin1String(row.label)
            + QLatin1String("</th>") + cell(row.count, id);
        // The started row has no rate, as it would be measured against itself. The id decides
        // this, because equal counts alone would not: with 5 started and 5 completed, the
        // completed row must still show its rate.
        html += QLatin1String("<td class=\"number\" id=\"") + id + QLatin1String("-rate\">")
            + (row.count == started && qstrcmp(row.id, "started") == 0
                   ? QString()
                   : percentage(Figures::rate(row.count, started)))
            + QLatin1String("</td></tr>");
    }
    html += QLatin1String("</tbody></table></div><div>");
    html += durationTable(figures);
    html += QLatin1String("</div></div>");

    html += QLatin1String("<h3>Failure codes</h3><div class=\"pair\">");
    html += SvgChart::bars(QStringLiteral("error-chart"),
                           QStringLiteral("Failures by error code"), figures.errorCodes);
    html += QLatin1String("<table id=\"error-codes\"><caption>Failures by error code</caption>"
                          "<thead><tr><th scope=\"col\">Code</th><th scope=\"col\">Count</th>"
                          "</tr></thead><tbody>");
    for (const auto &code : figures.errorCodes) {
        // The code is escaped by hand as cell text but passed raw as an id, since cell() does the
        // escaping there.
        html += QLatin1String("<tr><th scope=\"row\">") + escape(code.first)
            + QLatin1String("</th>") + cell(code.second, QLatin1String("error-") + code.first)
            + QLatin1String("</tr>");
    }
    html += QLatin1String("</tbody></table></div></section>");
    return html;
}

// One row for each output format. The median and the 95th percentile pass through cell(), which
// takes integers, so they appear as whole seconds.
QString durationTable(const Figures &figures)
{
    QString html = QLatin1String("<table id=\"durations\">"
                                 "<caption>Seconds to complete, by output format</caption>"
                                 "<thead><tr><th scope=\"col\">Format</th>"
                                 "<th scope=\"col\">Completed</th><th scope=\"col\">Median</th>"
                                 "<th scope=\"col\">95th percentile</th></tr></thead><tbody>");
    // The column span must match the four headers above.
    if (figures.durations.isEmpty())
        html += QLatin1String("<tr><td colspan=\"4\">None in this range</td></tr>");
    for (const Figures::Duration &duration : figures.durations) {
        // Format names come from clients: the ids use their escaped text like any attribute.
        const QString id = QLatin1String("duration-") + duration.format;
        // The raw format name goes into the three ids and cell() escapes it there; escaping it
        // earlier would double the entities. The suffixes keep the ids of one row apart.
        html += QLatin1String("<tr><th scope=\"row\">") + escape(duration.format)
            + QLatin1String("</th>") + cell(duration.count, id + QLatin1String("-count"))
            + cell(duration.medianSeconds, id + QLatin1String("-median"))
            + cell(duration.p95Seconds, id + QLatin1String("-p95")) + QLatin1String("</tr>");
    }
    return html + QLatin1String("</tbody></table>");
}

// Needs the viewer for the token alone: each row carries a small form of its own, which must be
// accepted like any other posted form.
QString announcementRows(const Viewer &viewer, const std::vector<Announcement> &announcements)
{
    // A sentence takes the place of a table that would have headers and no rows.
    if (announcements.empty())
        return QStringLiteral("<p id=\"no-announcements\">No update is announced.</p>");
    QString html = QLatin1String("<table id=\"announcements\"><caption>Announced updates"
                                 "</caption><thead><tr><th scope=\"col\">Application</th>"
                                 "<th scope=\"col\">Brand</th><th scope=\"col\">Version</th>"
                                 "<th scope=\"col\">Message</th><th scope=\"col\">Web page</th>"
                                 "<th scope=\"col\">Required</th><th scope=\"col\">Changed</th>"
                                 "<th scope=\"col\"><span class=\"hidden\">Action</span></th>"
                                 "</tr></thead><tbody>");
    for (const Announcement &a : announcements) {
        // Stays empty for an announcement to every brand. The hidden field then sends an empty
        // brand, which the handler turns back into no brand, so the button withdraws that
        // announcement and not one for a single brand.
        const QString brand = a.brandId ? QString::number(*a.brandId) : QString();
        // The form sends the token, the action, the application and the brand, which is all the
        // withdraw branch reads. The web page is shown as escaped text, not as a link. The change
        // time is converted in UTC, and the quotes in its format keep the letters "UTC" from being
        // read as format codes.
        html += QLatin1String("<tr><th scope=\"row\">") + QString::number(a.appId)
            + QLatin1String("</th><td>")
            + (a.brandId ? escape(brand) : QStringLiteral("every brand"))
            + QLatin1String("</td><td>") + escape(a.version) + QLatin1String("</td><td>")
            + escape(a.message) + QLatin1String("</td><td>") + escape(a.url)
            + QLatin1String("</td><td>")
            + (a.required ? QStringLiteral("yes") : QStringLiteral("no"))
            + QLatin1String("</td><td>")
            + escape(QDateTime::fromMSecsSinceEpoch(a.updatedAtMs, Qt::UTC)
                         .toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'")))
            + QLatin1String("</td><td><form method=\"post\" action=\"/announcements\">"
                            "<input type=\"hidden\" name=\"csrf\" value=\"")
            + escape(viewer.csrfToken)
            + QLatin1String("\"><input type=\"hidden\" name=\"action\" value=\"withdraw\">"
                            "<input type=\"hidden\" name=\"app\" value=\"")
            + QString::number(a.appId)
            + QLatin1String("\"><input type=\"hidden\" name=\"brand\" value=\"") + escape(brand)
            // Screen readers list the buttons apart from their rows: say which one it is.
            + QLatin1String("\"><button type=\"submit\" aria-label=\"Withdraw the update for "
                            "application ")
            + QString::number(a.appId)
            + (a.brandId ? QLatin1String(", brand ") + escape(brand) : QString())
            + QLatin1String("\">Withdraw</button></form></td></tr>");
    }
    return html + QLatin1String("</tbody></table>");
}

// One labelled input of the announcement form. The name serves as id, label target and field name,
// and goes in unescaped together with the type, so both must be plain fixed words. Label, value
// and hint are escaped.
QString textField(const QString &name, const QString &label, const QString &value,
                  const QString &type, bool required, const QString &hint = QString())
{
    // Leaves the input tag open after the value, so that the optional attributes below can still
    // be added.
    QString html = QLatin1String("<p><label for=\"") + name + QLatin1String("\">")
        + escape(label) + QLatin1String("</label><input type=\"") + type
        + QLatin1String("\" id=\"") + name + QLatin1String("\" name=\"") + name
        + QLatin1String("\" value=\"") + escape(value) + QLatin1Char('"');
    // Only a help in the browser; the handler checks the posted fields again.
    if (required)
        html += QLatin1String(" required");
    // Closes the input tag and adds a span whose own closing tag lacks its last ">". The return
    // line supplies that character, so the same ending finishes the input when there is no hint
    // and the span when there is one.
    if (!hint.isEmpty()) {
        html += QLatin1String(" aria-describedby=\"") + name + QLatin1String("-hint\"><span id=\"")
            + name + QLatin1String("-hint\" class=\"hint\">") + escape(hint)
            + QLatin1String("</span");
    }
    return html + QLatin1String("></p>");
}

} // namespace

// The token comes as a parameter of its own, because a Viewer describes someone already logged in
// and there is none yet.
QString login(const QString &csrfToken, const QString &error)
{
    QString body;
    // An empty error leaves the paragraph out, as when the page is first opened. The alert role
    // makes screen readers announce the message.
    if (!error.isEmpty()) {
        body += QLatin1String("<p class=\"error\" role=\"alert\" id=\"login-error\">")
            + escape(error) + QLatin1String("</p>");
    }
    body += QLatin1String("<form class=\"login\" method=\"post\" action=\"/login\">"
                          "<input type=\"hidden\" name=\"csrf\" value=\"");
    body += escape(csrfToken);
    body += QLatin1String("\"><p><label for=\"name\">Name</label>"
                          "<input id=\"name\" name=\"name\" autocomplete=\"username\" required>"
                          "</p><p><label for=\"password\">Password</label>"
                          "<input id=\"password\" name=\"password\" type=\"password\" "
                          "autocomplete=\"current-password\" required></p>"
                          "<p><button type=\"submit\">Log in</button></p></form>");
    // The default Viewer has no account, which keeps navigation and logout off this page.
    return document(Viewer(), QStringLiteral("Log in"), body);
}

// The selector, the scope sentence and the sections must describe the same choice: figures has to
// be computed with the filters and dates in choice, as nothing is filtered here.
QString overview(const Viewer &viewer, const OverviewChoice &choice, const Figures &figures)
{
    QString body = selector(choice, figures);
    // The four-argument arg() replaces all places in one pass, so a version name that contains
    // "%3" stays as it is; chained calls would fill it in. The finished sentence is escaped as a
    // whole, which covers the version name.
    body += QLatin1String("<p class=\"scope\" id=\"scope\">")
        + escape(QStringLiteral("Figures for %1, %2, from %3 to %4 (UTC days).")
                     .arg(applicationName(choice.application),
                          choice.version ? QLatin1String("version ") + versionName(*choice.version)
                                         : QStringLiteral("all versions"),
                          choice.from.toString(Qt::ISODate), choice.to.toString(Qt::ISODate)))
        + QLatin1String("</p>");
    body += usageSection(figures);
    body += conversionSection(figures);
    body += QLatin1String("<section aria-labelledby=\"systems\"><h2 id=\"systems\">"
                          "Systems and languages</h2><div class=\"pair\">");
    // The two rankings count different events, as their captions say, so their totals need not
    // agree.
    body += rankingTable(QStringLiteral("os-versions"),
                         QStringLiteral("Operating system versions (at each opening)"),
                         QStringLiteral("OS version"), figures.osVersions);
    body += rankingTable(QStringLiteral("locales"),
                         QStringLiteral("Locales (of new users and installs)"),
                         QStringLiteral("Locale"), figures.locales);
    body += QLatin1String("</div></section>");
    return document(viewer, QStringLiteral("Overview"), body);
}

// Serves both the plain page and a refused form. In the first case form is a default one with
// empty fields; in the second it carries the typed text and the error, so nothing has to be
// entered again.
QString announcements(const Viewer &viewer, const std::vector<Announcement> &announcements,
                      const AnnouncementForm &form)
{
    QString body = announcementRows(viewer, announcements);
    body += QLatin1String("<section aria-labelledby=\"announce\"><h2 id=\"announce\">"
                          "Announce an update</h2>"
                          "<p>The program shows the message when it starts; a required update "
                          "opens the web page and ends the program. A new announcement for the "
                          "same application and brand replaces the old one.</p>");
    // Stands between the introduction and the form, close to the fields it is about.
    if (!form.error.isEmpty()) {
        body += QLatin1String("<p class=\"error\" role=\"alert\" id=\"announce-error\">")
            + escape(form.error) + QLatin1String("</p>");
    }
    body += QLatin1String("<form class=\"announce\" method=\"post\" action=\"/announcements\">"
                          "<input type=\"hidden\" name=\"csrf\" value=\"");
    body += escape(viewer.csrfToken);
    // Tells the handler to announce; the forms in the table rows post to the same address with
    // "withdraw".
    body += QLatin1String("\"><input type=\"hidden\" name=\"action\" value=\"announce\">");
    // The names app, brand, version, message, url and required are those changeAnnouncement()
    // reads. A name changed on one side alone arrives there as an empty field.
    body += textField(QStringLiteral("app"), QStringLiteral("Application ID"), form.application,
                      QStringLiteral("text"), true);
    // The one text field that may stay empty, as the hint explains.
    body += textField(QStringLiteral("brand"), QStringLiteral("Brand ID"), form.brand,
                      QStringLiteral("text"), false,
                      QStringLiteral("Empty: every brand of the application."));
    body += textField(QStringLiteral("version"), QStringLiteral("Version"), form.version,
                      QStringLiteral("text"), true,
                      QStringLiteral("Dotted numbers, for example 2.1.0."));
    body += textField(QStringLiteral("message"), QStringLiteral("Message"), form.message,
                      QStringLiteral("text"), true);
    // The url type makes the browser check the form of the address, but it lets other schemes
    // through, so the handler still tests for a web page.
    body += textField(QStringLiteral("url"), QStringLiteral("Web page"), form.url,
                      QStringLiteral("url"), true,
                      QStringLiteral("An http or https address."));
    // The value is sent only when the box is ticked, and the handler takes any non-empty text as
    // yes. Ticking it again after a refusal keeps the operator from announcing an optional update
    // by mistake.
    body += QLatin1String("<p><input type=\"checkbox\" id=\"required\" name=\"required\" "
                          "value=\"1\"");
    if (form.required)
        body += QLatin1String(" checked");
    body += QLatin1String("><label for=\"required\">Required update</label></p>"
                          "<p><button type=\"submit\">Announce</button></p></form></section>");
    return document(viewer, QStringLiteral("Update announcements"), body);
}

// A page with a single message, used for refusals and unknown addresses. Both texts are plain and
// get escaped, here and in document(), so markup passed in would be shown literally.
QString notice(const Viewer &viewer, const QString &title, const QString &text)
{
    return document(viewer, title,
                    QLatin1String("<p id=\"notice\">") + escape(text) + QLatin1String("</p>"));
}

// The text is fixed at compile time, and QByteArrayLiteral refers to that static data without
// copying it on each request.
QByteArray stylesheet()
{
    // The selectors rely on class names written in the functions above, such as pair, number, hint
    // and choice, so rename them together. The hidden class moves text off the screen instead of
    // using display:none, which would also hide the "Action" column header from screen readers.
    return QByteArrayLiteral(
        "body{font-family:system-ui,sans-serif;margin:0;color:#1a1a1a;background:#fff;"
        "line-height:1.4}\n"
        "header{display:flex;flex-wrap:wrap;align-items:center;gap:1em;padding:.5em 1em;"
        "background:#1f3b57;color:#fff}\n"
        "header a{color:#fff}\n"
        ".brand{font-weight:bold;margin:0}\n"
        "nav ul{display:flex;gap:1em;list-style:none;margin:0;padding:0}\n"
        ".logout{margin-left:auto}\n"
        "main{padding:0 1em 2em;max-width:72em}\n"
        "h1{font-size:1.6em}\n"
        "table{border-collapse:collapse;margin:.5em 0 1.5em}\n"
        "caption{text-align:left;font-weight:bold;padding:.25em 0;white-space:nowrap}\n"
        ".pair{display:grid;grid-template-columns:repeat(auto-fit,minmax(22em,1fr));"
        "gap:0 2em;align-items:start}\n"
        ".pair>*{justify-self:start;max-width:100%}\n"
        "h3{margin-bottom:.3em}\n"
        "th,td{border:1px solid #bbb;padding:.2em .6em;text-align:left}\n"
        "td.number{text-align:right;font-variant-numeric:tabular-nums}\n"
        "thead th{background:#eef2f6}\n"
        ".choice{display:flex;flex-wrap:wrap;align-items:center;gap:.4em 1em;padding:.6em;"
        "background:#f4f6f8;border:1px solid #ccd}\n"
        ".chart{display:block;max-width:100%;height:auto;margin:.5em 0}\n"
        "form.login,form.announce{max-width:30em}\n"
        "form.login label,form.announce label{display:block;font-weight:bold}\n"
        "form.login input,form.announce input[type=text],form.announce input[type=url]"
        "{width:100%;box-sizing:border-box;padding:.3em}\n"
        "form.announce input[type=checkbox]+label{display:inline}\n"
        ".hint{display:block;color:#555;font-size:.9em}\n"
        ".error{color:#a00;font-weight:bold}\n"
        ".hidden{position:absolute;left:-9999px}\n"
        "button{padding:.3em .9em}\n");
}

} // namespace DashboardPages
