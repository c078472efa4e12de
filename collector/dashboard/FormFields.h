// Read by the pages' forms and by the login form alike, so kept apart from both.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrlQuery>

// The fields of a query or a posted form, application/x-www-form-urlencoded as browsers send
// them ("+" for a space).
namespace FormFields {

QUrlQuery parse(QByteArray encoded);
// The field's value, fully decoded; empty when it is missing.
QString value(const QUrlQuery &fields, const QString &name);

} // namespace FormFields
