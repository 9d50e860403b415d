// orlctl bundle: make signing keys, make and sign application bundles, and show their identity.
//
//   orlctl bundle keygen KEYFILE
//   orlctl bundle create APP --bundle-id ID [--signing-id ID] [--sandboxed]
//                        [--entitlement KEY=VALUE]... [--entitlements FILE] [--key KEYFILE]
//   orlctl bundle sign APP [--key KEYFILE | --ad-hoc] [--signing-id ID] [--entitlement KEY=VALUE]...
//                      [--entitlements FILE]
//   orlctl bundle show APP
//
// `show` also says whether the signer trust store trusts the bundle's signer for its identifier.
// An entitlement VALUE is true or false (a boolean), an integer or a decimal number, a list with
// at least one comma (an array of strings; empty items are dropped, so "a," is the array ["a"]),
// or else a string. --entitlements FILE reads a property-list dictionary that the --entitlement
// options then add to. `sign` starts from the identifier and entitlements of the bundle's current
// signature when it has a readable one. A bundle identifier that fails ORLBundleIdPassesSanityCheck
// is refused (create: --bundle-id; sign: the one in Contents/Bundle.plist). `sign` without --key
// refuses to turn a key-signed bundle into an ad-hoc one unless --ad-hoc says so.
#include "Command.h"

#include <orl/BundleSigner.h>
#include <orl/CodeIdentity.h>
#include <orl/ORLBundleIdPassesSanityCheck.h>
#include <orl/PropertyList.h>
#include <orl/SignerTrustStore.h>
#include <orl/SigningKey.h>
#include <orl/URL.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {

namespace {

using BundleJson = nlohmann::json;

struct SignArguments {
    std::string app;
    std::string bundleId;
    std::string signingId;
    bool sandboxed = false;
    std::vector<std::string> entitlements;
    std::string entitlementsFile;
    std::string keyFile;
    bool adHoc = false; // sign: replace a key signature by an ad-hoc one
};

orl::PlistValue parseEntitlementValue(const std::string &text) {
    if (text == "true") return orl::PlistValue(true);
    if (text == "false") return orl::PlistValue(false);
    if (text.find(',') != std::string::npos) {
        orl::PlistArray items;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find(',', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) items.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        return orl::PlistValue(std::move(items));
    }
    if (!text.empty()) {
        const char *begin = text.data(), *end = text.data() + text.size();
        int64_t integer = 0;
        auto [p, ec] = std::from_chars(begin, end, integer);
        if (ec == std::errc() && p == end) return orl::PlistValue(integer);
        // Only plain decimals ("-1.5"): no exponents, "inf" or "nan".
        if (text.find('.') != std::string::npos &&
            text.find_first_not_of("-.0123456789") == std::string::npos) {
            double real = 0;
            auto [q, ec2] = std::from_chars(begin, end, real, std::chars_format::fixed);
            if (ec2 == std::errc() && q == end) return orl::PlistValue(real);
        }
    }
    return orl::PlistValue(text);
}

BundleJson toJSON(const orl::PlistValue &value) {
    switch (value.type()) {
    case orl::PlistType::Dictionary: {
        BundleJson object = BundleJson::object();
        for (const auto &[key, element] : *value.asDictionary())
            object[key] = toJSON(element);
        return object;
    }
    case orl::PlistType::Array: {
        BundleJson array = BundleJson::array();
        for (const auto &element : *value.asArray())
            array.push_back(toJSON(element));
        return array;
    }
    case orl::PlistType::String:
        return *value.asString();
    case orl::PlistType::Integer:
        return *value.asInteger();
    case orl::PlistType::Real:
        return *value.asReal();
    case orl::PlistType::Boolean:
        return *value.asBool();
    case orl::PlistType::Data: {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (uint8_t b : *value.asData()) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        return hex;
    }
    case orl::PlistType::Date:
        return value.asDate()->secondsSinceReferenceDate;
    }
    return nullptr;
}

// Builds the entitlements: the file's dictionary (or `base`), --sandboxed, then each KEY=VALUE.
bool buildEntitlements(const SignArguments &args, orl::PlistDictionary base, orl::PlistDictionary *out,
                       int *status) {
    if (!args.entitlementsFile.empty()) {
        ErrorRef error;
        auto value = orl::PropertyList::fromFile(args.entitlementsFile, &error);
        if (!value) return *status = reportError(error), false;
        if (!value->asDictionary())
            return *status =
                       reportFailure("entitlements file " + args.entitlementsFile + " is not a dictionary"),
                   false;
        base = *value->asDictionary();
    }
    if (args.sandboxed) base.set(orl::kAppSandboxEntitlement, orl::PlistValue(true));
    for (const auto &entry : args.entitlements) {
        size_t eq = entry.find('=');
        base.set(entry.substr(0, eq), parseEntitlementValue(entry.substr(eq + 1)));
    }
    *out = std::move(base);
    return true;
}

bool readKey(const std::string &keyFile, orl::SigningKeyRef *key, int *status) {
    if (keyFile.empty()) return true;
    ErrorRef error;
    *key = orl::SigningKey::readFromFile(keyFile, &error);
    if (!*key) return *status = reportError(error), false;
    return true;
}

// Prints what `bundle show` prints, for the bundle at `url`.
int show(const Context &ctx, const orl::URL &url) {
    ErrorRef error;
    auto identity = StaticCodeIdentity::createWithURL(url, &error);
    if (!identity) return reportError(error);
    ErrorRef validityError;
    bool valid = identity->checkValidity(&validityError);
    orl::PlistDictionary entitlements = identity->entitlements().value_or(orl::PlistDictionary());
    std::string requirement = identity->designatedRequirement()->description();
    const orl::SignerTrust trust = identity->signerTrust(*orl::SignerTrustStore::loadDefault());
    if (ctx.json) {
        BundleJson out = {{"signingIdentifier", identity->signingIdentifier()},
                          {"bundleIdentifier", identity->bundleIdentifier().value_or("")},
                          {"sandboxed", identity->isVelmed()},
                          {"signer", identity->signerDescription()},
                          {"trusted", trust.trusted},
                          {"trust", trust.reason},
                          {"entitlements", toJSON(orl::PlistValue(entitlements))},
                          {"requirement", requirement},
                          {"valid", valid}};
        if (!valid) out["validityError"] = errorJSON(validityError);
        printJSON(out);
        return kExitOK;
    }
    std::printf("Signing identifier: %s\n", oneLine(identity->signingIdentifier()).c_str());
    std::printf("Bundle identifier: %s\n", oneLine(identity->bundleIdentifier().value_or("")).c_str());
    std::printf("Sandboxed: %s\n", identity->isVelmed() ? "yes" : "no");
    std::printf("Signer: %s\n", quote(identity->signerDescription()).c_str());
    std::printf("Trusted: %s (%s)\n", trust.trusted ? "yes" : "no", oneLine(trust.reason).c_str());
    if (entitlements.empty()) {
        std::printf("Entitlements: none\n");
    } else {
        std::printf("Entitlements:\n");
        for (const auto &[key, value] : entitlements)
            std::printf("  %s = %s\n", quote(key).c_str(), jsonText(toJSON(value)).c_str());
    }
    std::printf("Requirement: %s\n", oneLine(requirement).c_str());
    if (valid)
        std::printf("Valid: yes\n");
    else
        std::printf("Valid: no (%s)\n",
                    validityError ? oneLine(validityError->localizedDescription().value_or("")).c_str()
                                  : "unknown");
    return kExitOK;
}

int runKeygen(const Context &ctx, const std::string &keyFile) {
    ErrorRef error;
    auto key = orl::SigningKey::generate(&error);
    if (!key || !key->writeToFile(keyFile, &error)) return reportError(error);
    if (ctx.json) {
        BundleJson out = {{"secretKeyFile", keyFile},
                          {"publicKeyFile", keyFile + ".pub"},
                          {"fingerprint", key->fingerprint()}};
        printJSON(out);
    } else {
        std::printf("Wrote secret key %s and public key %s.pub\nFingerprint: %s\n", quote(keyFile).c_str(),
                    quote(keyFile).c_str(), key->fingerprint().c_str());
    }
    return kExitOK;
}

// The sanity check of a bundle identifier that is to be signed; its error is reported.
bool checkBundleId(const std::string &bundleId, int *status) {
    ErrorRef error;
    if (ORLBundleIdPassesSanityCheck(bundleId, &error)) return true;
    *status = reportError(error);
    return false;
}

int runCreate(const Context &ctx, const SignArguments &args) {
    int status = kExitOK;
    if (!checkBundleId(args.bundleId, &status)) return status;
    orl::BundleSigningOptions options;
    if (!buildEntitlements(args, {}, &options.entitlements, &status)) return status;
    if (!readKey(args.keyFile, &options.key, &status)) return status;
    if (!args.signingId.empty()) options.signingIdentifier = args.signingId;
    const orl::URL url = orl::URL::fileURLWithPath(args.app);
    ErrorRef error;
    if (!orl::BundleSigner::createBundle(url, args.bundleId, &error)) return reportError(error);
    if (!orl::BundleSigner::signBundle(url, options, &error)) return reportError(error);
    return show(ctx, url);
}

int runSign(const Context &ctx, const SignArguments &args) {
    int status = kExitOK;
    const orl::URL url = orl::URL::fileURLWithPath(args.app);
    orl::BundleSigningOptions options;
    orl::PlistDictionary base;
    // The identifier the signature will carry; a bundle without a readable one fails in the signer.
    if (auto info = orl::PropertyList::fromFile(args.app + "/Contents/Bundle.plist"))
        if (auto *dictionary = info->asDictionary())
            if (auto *value = dictionary->find("BundleIdentifier"))
                if (auto *bundleId = value->asString())
                    if (!checkBundleId(*bundleId, &status)) return status;
    // Keep what the current signature says unless told otherwise.
    if (auto current = StaticCodeIdentity::createWithURL(url)) {
        if (!current->isAdHoc() && args.keyFile.empty() && !args.adHoc)
            return reportFailure(
                args.app + " is signed with the key " + current->signerDescription() +
                    ": give --key KEYFILE to sign it with a key again, or --ad-hoc to replace the "
                    "key signature by an ad-hoc one",
                kToolErrorRefused);
        options.signingIdentifier = current->signingIdentifier();
        base = current->entitlements().value_or(orl::PlistDictionary());
    }
    if (!buildEntitlements(args, std::move(base), &options.entitlements, &status)) return status;
    if (!readKey(args.keyFile, &options.key, &status)) return status;
    if (!args.signingId.empty()) options.signingIdentifier = args.signingId;
    ErrorRef error;
    if (!orl::BundleSigner::signBundle(url, options, &error)) return reportError(error);
    return show(ctx, url);
}

const CLI::Validator kEntitlementAssignment(
    [](std::string &text) -> std::string {
        size_t eq = text.find('=');
        if (eq == std::string::npos || eq == 0)
            return "expected KEY=VALUE with a non-empty KEY, got \"" + text + "\"";
        return {};
    },
    "KEY=VALUE");

void addSigningOptions(CLI::App *command, SignArguments &args) {
    command->add_option("--signing-id", args.signingId,
                        "signing identifier (default: the bundle identifier)");
    command
        ->add_option(
            "--entitlement", args.entitlements,
            "entitlement KEY=VALUE; VALUE is true, false, a number, a comma-separated list or a string")
        ->allow_extra_args(false) // one KEY=VALUE an occurrence, so that APP may follow
        ->check(kEntitlementAssignment);
    command
        ->add_option("--entitlements", args.entitlementsFile,
                     "property-list file with an entitlements dictionary")
        ->check(CLI::ExistingFile);
    command->add_option("--key", args.keyFile, "secret key file to sign with (default: sign ad hoc)");
}

Registration registrationBundleCommand("bundle", [](CLI::App &app, Context &ctx, int *status) {
    CLI::App *bundle =
        app.add_subcommand("bundle", "make signing keys, make, sign and show application bundles");
    bundle->require_subcommand(1);

    auto keyFile = std::make_shared<std::string>();
    CLI::App *keygen =
        bundle->add_subcommand("keygen", "write a new secret key file (mode 0600) and KEYFILE.pub");
    keygen->add_option("KEYFILE", *keyFile, "secret key file to create")->required();
    keygen->callback([&ctx, status, keyFile] { *status = runKeygen(ctx, *keyFile); });

    auto createArgs = std::make_shared<SignArguments>();
    CLI::App *create = bundle->add_subcommand("create", "make a minimal application bundle and sign it");
    create->add_option("APP", createArgs->app, "bundle directory to create")->required();
    create->add_option("--bundle-id", createArgs->bundleId, "bundle identifier")->required();
    create->add_flag("--sandboxed", createArgs->sandboxed, "grant the app-sandbox entitlement");
    addSigningOptions(create, *createArgs);
    create->callback([&ctx, status, createArgs] { *status = runCreate(ctx, *createArgs); });

    auto signArgs = std::make_shared<SignArguments>();
    CLI::App *sign = bundle->add_subcommand("sign", "sign an application bundle again as it is now");
    sign->add_option("APP", signArgs->app, "bundle directory")->required();
    addSigningOptions(sign, *signArgs);
    sign->add_flag("--ad-hoc", signArgs->adHoc, "sign ad hoc even when the bundle is signed with a key now")
        ->excludes("--key");
    sign->callback([&ctx, status, signArgs] { *status = runSign(ctx, *signArgs); });

    auto showApp = std::make_shared<std::string>();
    CLI::App *showCommand =
        bundle->add_subcommand("show", "show a bundle's code identity and whether it is valid");
    showCommand->add_option("APP", *showApp, "bundle directory")->required();
    showCommand->callback(
        [&ctx, status, showApp] { *status = show(ctx, orl::URL::fileURLWithPath(*showApp)); });
});

} // namespace

} // namespace orlctl
