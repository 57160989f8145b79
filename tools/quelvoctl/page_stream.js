// The URL's token, in this page's memory (and this tab's storage, for a
// reload): it leaves the address bar and the history at once, and never goes
// in a cookie, which a browser would send to every port of this host.
const token = (() => {
    const key = 'quelvo-token';
    const query = new URLSearchParams(location.search);
    let given = query.get('token') || '';
    if (given) {
        query.delete('token');
        const rest = query.toString();
        history.replaceState(null, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
        try {
            sessionStorage.setItem(key, given);
        } catch (e) {
            // storage off: memory alone
        }
    } else {
        try {
            given = sessionStorage.getItem(key) || '';
        } catch (e) {
            given = '';
        }
    }
    return given;
})();

// The page's event stream at PATH, which reconnects by itself after a loss.
// It needs the token; an EventSource sends no header of its own, so the token
// goes in the query.
function openEvents(path) {
    return new EventSource(path + (token ? '?token=' + encodeURIComponent(token) : ''));
}
