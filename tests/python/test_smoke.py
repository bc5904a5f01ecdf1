def test_a_turn_returns_the_reply_text(service, scenario):
    service.queue_message("hello there")
    outcome = scenario("""
        result(kivopylib.chat("user", "hi"))
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"})
    assert outcome.result == "hello there"
    assert len(service.requests()) == 1
