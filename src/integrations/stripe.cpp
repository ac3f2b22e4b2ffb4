// Stripe: GET /v1/balance, then GET /v1/charges?limit=3, with Basic authentication as the only
// header; a new newest payment is a notification.
#include <fmt/format.h>
#include <unicode/ucurr.h>
#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "core/i18n_key.hpp"
#include "integrations/fetchers.hpp"

namespace pimu::integrations {

namespace {

constexpr std::string_view k_id = "integration_stripe";

// A publishable key is refused with 403: the user gave the wrong one of the two.
constexpr std::string_view k_forbidden =
    i18n::mark_key("Use a secret key (sk_live_…), not a publishable key (pk_live_…).");

struct Balance {
    std::int64_t amount = 0;
    std::string currency = "eur";
};

// The entries of "available" followed by those of "pending"; amounts in different currencies are
// added as they are, and anything but a whole 64-bit number counts 0.
Balance read_balance(const Json& body) {
    Balance balance;
    bool first = true;
    for (auto list_name : {"available", "pending"}) {
        const Json* list = member(body, list_name);
        if (!list || !list->is_array())
            continue;
        for (const auto& entry : *list) {
            if (first) {
                first = false;
                if (auto currency = text_member(entry, "currency"))
                    balance.currency = *currency;
            }
            if (const Json* amount = member(entry, "amount")) {
                // Wraps instead of overflowing: no real balance comes near the edge.
                const auto sum = static_cast<std::uint64_t>(balance.amount) +
                                 static_cast<std::uint64_t>(as_int64(*amount).value_or(0));
                balance.amount = static_cast<std::int64_t>(sum);
            }
        }
    }
    return balance;
}

net::Request stripe_request(const App& app, const std::string& path_and_query, const std::string& key) {
    net::Request request;
    request.url = endpoints(app).stripe + path_and_query;
    request.headers = {{"Authorization", "Basic " + net::base64_encode(key + ":")}};
    request.without = {"Accept"};
    return request;
}

// The number of decimals of the currency's minor unit, as ICU's currency data gives it (the pages'
// Intl.NumberFormat reads the same data): 2 for EUR, 0 for JPY, 3 for KWD; 2 for a code ICU
// does not know.
int minor_digits(std::string_view currency) {
    if (currency.size() != 3)
        return 2;
    UChar code[4] = {};
    for (std::size_t i = 0; i < 3; ++i)
        code[i] = static_cast<UChar>(currency[i] >= 'a' && currency[i] <= 'z' ? currency[i] - 'a' + 'A' : currency[i]);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t digits = ucurr_getDefaultFractionDigits(code, &status);
    return U_SUCCESS(status) && digits >= 0 && digits <= 4 ? digits : 2;
}

// An amount counted in the currency's smallest unit, as units with the currency's own decimals:
// 1000 JPY is "1000", 1000 EUR "10.00", 1000 KWD "1.000".
std::string stripe_amount(std::int64_t amount, std::string_view currency) {
    const int digits = minor_digits(currency);
    std::uint64_t unit = 1;
    for (int i = 0; i < digits; ++i)
        unit *= 10;
    // Whole numbers throughout: a double would round amounts past 2^53 and print -0.00.
    const std::uint64_t size = amount < 0 ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
    std::string out = fmt::format("{}{}", amount < 0 ? "-" : "", size / unit);
    if (digits > 0)
        out += fmt::format(".{:0{}}", size % unit, digits);
    return out;
}

std::optional<IntegrationEvent> payment_event(const App& app, const Json& payments) {
    if (payments.empty())
        return std::nullopt;
    const Json& newest = payments.front();
    auto id = text_member(newest, "id");
    if (!id || id->empty() || !newest_changed(app, "stripe", *id))
        return std::nullopt;
    std::string label;
    if (auto description = text_member(newest, "description"))
        label = *description;
    else
        label = stripe_amount(newest["amount"].get<std::int64_t>(), newest["currency"].get<std::string>());
    return IntegrationEvent{true, std::move(label), std::nullopt};
}

}  // namespace

std::optional<Json> parse_charge(const Json& value) {
    auto id = text_member(value, "id");
    const Json* amount_value = member(value, "amount");
    auto amount = amount_value ? as_int64(*amount_value) : std::nullopt;
    auto currency = text_member(value, "currency");
    if (!id || !amount || !currency)
        return std::nullopt;
    std::optional<std::string> description = text_member(value, "description");
    if (!description)
        if (const Json* billing = member(value, "billing_details"); billing && billing->is_object())
            description = text_member(*billing, "name");
    std::int64_t created_ms = 0;
    if (const Json* created = member(value, "created"))
        if (auto seconds = as_int64(*created); seconds && __builtin_mul_overflow(*seconds, 1000, &created_ms))
            created_ms = 0;

    Json payment = Json::object();
    payment["id"] = *id;
    payment["amount"] = *amount;
    payment["currency"] = *currency;
    payment["description"] = opt_text(description);
    payment["createdAt"] = created_ms;
    payment["status"] = text_member(value, "status").value_or("succeeded");
    return payment;
}

void fetch_stripe(const App& app) {
    auto key = secret(app, STRIPE_KEY);
    if (!key)
        return;
    auto balance_answer = Client{}.send(stripe_request(app, "/v1/balance", *key));
    if (!balance_answer) {
        emit_update(app, error_update(std::string(k_id),
                                      i18n::translate("No connection: {error}", {{"error", balance_answer.error()}})));
        return;
    }
    if (!is_success(balance_answer->status)) {
        emit_update(app,
                    error_update(std::string(k_id), api_error(balance_answer->status, i18n::translate(k_forbidden))));
        return;
    }
    const Balance balance = read_balance(json_or_empty(balance_answer->body));

    auto charges_answer = Client{}.send(stripe_request(app, "/v1/charges?limit=3", *key));
    if (!charges_answer || !is_success(charges_answer->status))
        return;  // the balance alone is not sent
    Json payments = Json::array();
    const Json body = json_or_empty(charges_answer->body);
    if (const Json* data = member(body, "data"); data && data->is_array())
        for (const auto& item : *data)
            if (auto payment = parse_charge(item))
                payments.push_back(std::move(*payment));

    auto event = payment_event(app, payments);
    Json snapshot = Json::object();
    snapshot["balance"] = balance.amount;
    snapshot["currency"] = balance.currency;
    snapshot["payments"] = std::move(payments);
    emit_update(app, {std::string(k_id), std::move(snapshot), std::nullopt, std::move(event)});
}

}  // namespace pimu::integrations
