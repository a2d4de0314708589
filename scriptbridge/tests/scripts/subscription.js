// A subscription through the script bridge's hook, driven by the test from
// another process: each step prints a line and waits (pumping) for the next
// callback. Ends with the number of greetings heard.
var ORRIMEL = '{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}';

print('ready ' + host.pid());
var orrimel = host.createTrustedObject(ORRIMEL);
var hook = orrimel.GetQvStanwickHook();

var greetings = 0;
var id = '';
function step(text) {
    print(text);
    host.quit(0);
}
var unexpected = 0;
function never(what) {
    return function (text) {
        print('unexpected ' + what + ' ' + text);
        unexpected += 1;
    };
}
function wait(what) {
    if (!host.run(60000)) {
        print('no ' + what);
    }
}

// The marker: a later message that does arrive.
print('marker call ' + hook.Subscribe('Script.Marker', function (text) {
    step('marker ' + text);
}, function (text) {
    step('marker subscribed');
}, never('marker error')));
wait('marker subscription');

print('subscribe call ' + hook.Subscribe('Demo.Module.Greeting', function (text) {
    greetings += 1;
    step('greeting ' + text);
}, function (text) {
    id = JSON.parse(text).subscriptionid;
    step('subscribed ' + text);
}, never('subscribe error')));
wait('subscription');
// Behind the subscriptions on this process's way to the service's router:
// once another process hears it, the router has them.
print('ready call ' + hook.Publish('Script.Ready', 'subscribed', function (text) {}, never('ready error')));
wait('greeting');

print('unsubscribe call ' + hook.Unsubscribe(id, function (text) {
    step('unsubscribed ' + text);
}, never('unsubscribe error')));
wait('unsubscription');
wait('marker');
print('greetings ' + greetings);
host.quit(unexpected > 0 ? 3 : 0);
