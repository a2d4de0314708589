// Publishes, requests and wrong calls through the script bridge's hook, as
// a page's script does. Prints one line per answer; ends with 0 once every
// callback came, with 3 when one came that should not have.
var ORRIMEL = '{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}';

var orrimel = host.createTrustedObject(ORRIMEL);
var hook = orrimel.GetQvStanwickHook();
host.release(orrimel); // the script's reference is now the hook's last

var waiting = 0;
function expect() {
    waiting += 1;
}
function arrived() {
    waiting -= 1;
    if (waiting === 0) {
        host.quit(0);
    }
}
var unexpected = 0;
function never(what) {
    return function (text) {
        print('unexpected ' + what + ' ' + text);
        unexpected += 1;
    };
}

// Wrong arguments: nothing is queued, the code says which.
print('empty name ' + hook.Publish('', 'data', never('success'), never('error')));
print('double time-out ' + hook.Request('Gorsey.Get.DelayStart.Status', '', 1000.5, never('success'),
                                        never('error')));

// Three publications, in order, each with its success callback.
['one', 'two', 'three'].forEach(function (body) {
    expect();
    print('publish ' + body + ' ' + hook.Publish('Script.Sequence', body, function (text) {
        print('published ' + body + ' ' + text);
        arrived();
    }, never('publish error')));
});

// A request the system monitor answers, then one nobody serves: the second
// fails at once, long before its time-out, so its error comes first.
expect();
print('request ' + hook.Request('Gorsey.Get.DelayStart.Status', '', 20000, function (text) {
    print('answered "' + text + '"');
    arrived();
}, never('request error')));
expect();
print('request nobody ' + hook.Request('Script.Nobody.Serves', 'anyone?', 600000, never('request success'),
                                       function (text) {
    print('refused ' + text);
    arrived();
}));

print('all answered ' + host.run(60000));

// The hook's last reference released inside one of its own callbacks.
expect();
print('publish last ' + hook.Publish('Script.Sequence', 'last', function (text) {
    host.release(hook);
    print('released inside ' + text);
    arrived();
}, never('publish error')));
print('last answered ' + host.run(60000));
host.quit(unexpected > 0 ? 3 : 0);
