// The module's security unit: random bytes, certificate, authentication and identification
// handshakes, keys. Each step is one command; a handshake's steps keep their state in the
// module, so run them against one module (a reader, or `karvello sim` with --port).
#include <memory>

#include "commands.h"
#include "options.h"

namespace karvello::cli {

namespace {

// Every security command: the table gives them one limit.
constexpr int kSecurityTimeout = CodesLimit(protocol::Op::Random, protocol::Op::KeySave);
// Compile-time guard: the limit shared by Random through KeySave must come out positive.
static_assert(kSecurityTimeout > 0);

// Each command that needs these options gets its own instance, so the token's option byte and the
// key's type never share storage.
struct SecurityOptions {
    int byte = 0;
    std::string bytes;
};

// A step that sends one byte and hands back the module's data field.
using ByteAnswerFn = int (*)(int, const unsigned char*, unsigned char, unsigned char*, int*,
                             unsigned char*, unsigned char) noexcept;
// A step that sends one byte and gets only a status.
using ByteStatusFn = int (*)(int, const unsigned char*, unsigned char, unsigned char*,
                             unsigned char) noexcept;

// A step whose one byte comes from `option` (default_value when it is not given): `send` makes
// the call with the byte and reports its outcome.
CLI::App* ByteStep(CLI::App& parent, const std::string& name, const std::string& description,
                   Context& ctx, const std::string& option, const std::string& option_help,
                   int default_value, std::function<void(Run&, unsigned char)> send) {
    // Shared so the option's parsed byte outlives this function and is read when the command runs.
    // It starts at default_value in case the option is never parsed.
    auto byte = std::make_shared<int>(default_value);
    CLI::App* cmd = DeviceCommand(
        parent, name, description, ctx,
        [byte, send = std::move(send)](Run& run) { send(run, static_cast<unsigned char>(*byte)); });
    // default_val sets the same default value on the CLI11 option.
    cmd->add_option(option, *byte, option_help)->transform(Byte())->default_val(default_value);
    return cmd;
}

CLI::App* ByteAnswerStep(CLI::App& parent, const std::string& name, const std::string& description,
                         Context& ctx, ByteAnswerFn fn, const std::string& option,
                         const std::string& option_help, int default_value) {
    return ByteStep(parent, name, description, ctx, option, option_help, default_value,
                    [fn](Run& run, unsigned char byte) {
                        Cells c;
                        // The module's data field and its length fill c, and the status goes to
                        // run.Check with the call's return value.
                        const int ok = fn(run.fd(), run.address(), byte, c.payload.data(),
                                          &c.length, &c.status, run.flag());
                        run.Check(ok, c.status, kSecurityTimeout);
                        // The data field is reported as hex, unchanged. For random it is the
                        // random bytes; for a request it is the module's challenge.
                        run.report.AddHex("data", "data", c.data());
                    });
}

CLI::App* ByteStatusStep(CLI::App& parent, const std::string& name, const std::string& description,
                         Context& ctx, ByteStatusFn fn, const std::string& option,
                         const std::string& option_help, int default_value) {
    return ByteStep(parent, name, description, ctx, option, option_help, default_value,
                    [fn](Run& run, unsigned char byte) {
                        unsigned char status = 0xFF;
                        run.Check(fn(run.fd(), run.address(), byte, &status, run.flag()), status,
                                  kSecurityTimeout);
                        // Status-only steps report just "done" after run.Check passes.
                        run.report.Add("done", true);
                    });
}

}  // namespace

void AddSecurityCommands(CLI::App& app, Context& ctx) {
    CLI::App* sec =
        Group(app, "security",
              "The module's security unit (codes {Random}..{KeySave}). Challenges, tokens, "
              "signatures and keys are hex bytes passed through unchanged");

    // Default option byte 8, so a bare `security random` asks the virtual module for eight bytes.
    ByteAnswerStep(*sec, "random", "Random bytes from the module ({Random} OPTION)", ctx,
                   UhfGetRandom, "--option",
                   "option byte (the virtual module: the number of bytes)", 8);

    CLI::App* cert =
        Group(*sec, "cert", "Certificate: apply, then download the signed application");
    DeviceCommand(*cert, "apply",
                  "Get the module's application data to be signed ({UhfCertificateApply})", ctx,
                  [](Run& run) {
                      const Cells c = Fetch(run, UhfCertificateApply, kSecurityTimeout);
                      run.report.AddHex("application", "application", c.data());
                  });
    // The signature string is shared by the positional option and the callback.
    auto sign = std::make_shared<std::string>();
    DeviceCommand(*cert, "download",
                  "Load the signature of the application ({UhfCertificateDownload} SIGN)", ctx,
                  [sign](Run& run) {
                      // SIGN has passed HexBytes(0, 1015). An empty signature is allowed and is
                      // sent with length 0.
                      const ByteString s = HexValue(*sign);
                      unsigned char status = 0xFF;
                      run.Check(
                          UhfCertificateDownload(run.fd(), run.address(), s.data(),
                                                 static_cast<int>(s.size()), &status, run.flag()),
                          status, kSecurityTimeout);
                      run.report.Add("done", true);
                  })
        ->add_option("SIGN", *sign, "signature bytes")
        ->required()
        ->check(HexBytes(0, 1015));

    CLI::App* auth = Group(*sec, "auth", "Authentication handshake: request, token, finish");
    ByteAnswerStep(
        *auth, "request",
        "Start an authentication ({AuthenticateRequest} ALG); shows the module's challenge", ctx,
        UhfAuthenticateRequest, "--alg", "algorithm selector", 1);
    // AddSendCommand returns the TOKEN option, so the length check is set here, at up to 1016
    // bytes.
    AddSendCommand(*auth, "token",
                   "Send the host's token ({AuthenticateToken1} TOKEN); shows the module's answer",
                   ctx, UhfAuthenticateToken1, kSecurityTimeout, "answer", "TOKEN", "token bytes")
        ->check(HexBytes(0, 1016));
    // The default verdict 0 means accepted, so a bare `auth finish` reports acceptance.
    ByteStatusStep(*auth, "finish",
                   "Tell the module the host's verdict ({AuthenticateFinish} RESULT)", ctx,
                   UhfAuthenticateFinish, "--result", "verdict byte (0 = accepted)", 0);

    CLI::App* ident = Group(*sec, "identify", "Identification handshake: request, token, finish");
    ByteAnswerStep(*ident, "request", "Start an identification ({IdentifyRequest} OPTION)", ctx,
                   UhfIdentifyRequest, "--option", "option byte", 1);
    auto itoken = std::make_shared<SecurityOptions>();
    // The default option byte is set both in the struct and through default_val, so the callback
    // sees 1 when --option is not given.
    itoken->byte = 1;
    CLI::App* it = DeviceCommand(
        *ident, "token", "Send the host's token ({IdentifyToken1} OPTION TOKEN)", ctx,
        [itoken](Run& run) {
            const ByteString t = HexValue(itoken->bytes);
            Cells c;
            run.Check(
                UhfIdentifyToken1(run.fd(), run.address(), static_cast<unsigned char>(itoken->byte),
                                  t.data(), static_cast<int>(t.size()), c.payload.data(), &c.length,
                                  &c.status, run.flag()),
                c.status, kSecurityTimeout);
            // The module's answer to the token is reported as hex.
            run.report.AddHex("answer", "answer", c.data());
        });
    // The identification token can be up to 1015 bytes.
    it->add_option("TOKEN", itoken->bytes, "token bytes")->required()->check(HexBytes(0, 1015));
    it->add_option("--option", itoken->byte, "option byte")->transform(Byte())->default_val(1);
    ByteStatusStep(*ident, "finish", "Tell the module the host's verdict ({IdentifyFinish} RESULT)",
                   ctx, UhfIdentifyFinish, "--result", "verdict byte (0 = accepted)", 0);

    CLI::App* key = Group(*sec, "key", "Keys of the security unit");
    auto k = std::make_shared<SecurityOptions>();
    CLI::App* dl = DeviceCommand(
        *key, "download",
        "Load KEY as the key of kind TYPE ({KeyDownload} TYPE KEY CHECK; the check byte is "
        "the exclusive-or of the key bytes)",
        ctx, [k](Run& run) {
            // UhfKeyDownload receives only the type, the key bytes and their count. No check byte
            // is computed here.
            const ByteString bytes = HexValue(k->bytes);
            unsigned char status = 0xFF;
            run.Check(
                UhfKeyDownload(run.fd(), run.address(), static_cast<unsigned char>(k->byte),
                               bytes.data(), static_cast<int>(bytes.size()), &status, run.flag()),
                status, kSecurityTimeout);
            // The report repeats the key type that was requested.
            run.report.Add("type", k->byte);
            run.report.Add("loaded", true);
        });
    dl->add_option("--type", k->byte,
                   "key kind (the virtual module: 1 authentication, 2 identification)")
        ->required()
        ->transform(Byte());
    dl->add_option("KEY", k->bytes, "key bytes")->required()->check(HexBytes(0, 1014));
    // Saving defaults to key type 1.
    ByteStatusStep(*key, "save", "Save the downloaded key of kind TYPE ({KeySave} TYPE)", ctx,
                   UhfKeySave, "--type", "key kind", 1);
}

}  // namespace karvello::cli
